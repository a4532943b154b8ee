// Where the serialization layer's error lines go.
//
// By default a line goes to the process logger at error level, under this
// library's category; a host (or a test) may install its own sink. Lines
// never carry raw peer bytes.
#pragma once

#include <string_view>

namespace tarn::log {

using Sink = void (*)(std::string_view line);

// Installs `sink` (null: the default) and returns the previous one. Set it
// before traffic starts; it is read without locking.
Sink setErrorSink(Sink sink) noexcept;
void error(std::string_view line);

}  // namespace tarn::log
