// The error a Rivet peer reports with an ERROR frame: its error code and the
// frame's data (moved out by whoever decodes it).
//
// what() is fixed at construction: "RivetException: " and the code's name,
// then, when there is data, " (" + the data C-escaped + ")". Values may be
// moved between threads; one thread uses one at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drosk/io/IoChunk.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {

class RivetException : public std::exception {
 public:
  explicit RivetException(ErrorCode code) : RivetException(code, std::unique_ptr<drosk::IoChunk>()) {}
  RivetException(ErrorCode code, std::unique_ptr<drosk::IoChunk> data);
  // The text is copied into a new data buffer.
  RivetException(ErrorCode code, std::string_view text);
  RivetException(const RivetException& other);
  RivetException& operator=(const RivetException& other);
  RivetException(RivetException&&) noexcept = default;
  RivetException& operator=(RivetException&&) noexcept = default;

  ErrorCode getErrorCode() const noexcept { return code_; }
  // The data (null once moved out, or when there was none).
  const drosk::IoChunk* getErrorData() const noexcept { return data_.get(); }
  std::unique_ptr<drosk::IoChunk> moveErrorData() noexcept { return std::move(data_); }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  void buildWhatMessage();

  ErrorCode code_;
  std::unique_ptr<drosk::IoChunk> data_;
  std::string what_;
};

// The core library's C escaping: printable ASCII as it is (double quote,
// question mark and backslash after a backslash), \n \r \t, and any other
// byte as a three-digit octal escape.
std::string cEscape(std::string_view bytes);

}  // namespace tarn::rivet
