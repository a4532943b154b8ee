// The what() text of the E that f throws (any std::exception unless E is
// named), or "<no exception>".
#pragma once

#include <exception>
#include <string>

namespace drosk::testing_support {

template <class E = std::exception, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace drosk::testing_support
