// The what() text of the E that f throws, or "<no exception>".
#pragma once

#include <string>

namespace drosk::testing_support {

template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace drosk::testing_support
