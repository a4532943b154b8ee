// Where the serialization layer's error lines go.
//
// A seam: by default a line goes to stderr prefixed with "E tarn: "; a host
// (or a test) may install its own sink. Lines never carry raw peer bytes.
#pragma once

#include <string_view>

namespace tarn::log {

using Sink = void (*)(std::string_view line);

// Installs `sink` (null: the default) and returns the previous one. Set it
// before traffic starts; it is read without locking.
Sink setErrorSink(Sink sink) noexcept;
void error(std::string_view line);

}  // namespace tarn::log
