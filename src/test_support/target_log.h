// Test support: what one log target writes while a TargetLog lives.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace qlix_lib::test_support {

// Everything logged to one target at debug level and above while it lives.
class TargetLog {
 public:
  explicit TargetLog(std::string_view target) : logger_(qlix_lib::log::logger(target)), old_level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    old_sinks_ = logger_->sinks();
    logger_->sinks() = {sink_};
    logger_->set_level(spdlog::level::debug);
  }
  ~TargetLog() {
    logger_->sinks() = old_sinks_;
    logger_->set_level(old_level_);
  }
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;
  std::string text() {
    logger_->flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::vector<spdlog::sink_ptr> old_sinks_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace qlix_lib::test_support
