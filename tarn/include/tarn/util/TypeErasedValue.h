// Fixed-size, aligned storage for a value whose type only its producer and
// consumer know. All-zero storage is the empty value.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarn::util {

template <std::size_t Size, std::size_t Align>
class TypeErasedValue {
 public:
  TypeErasedValue() noexcept = default;

  bool empty() const noexcept {
    return std::all_of(storage_, storage_ + Size, [](unsigned char b) { return b == 0; });
  }
  void* data() noexcept { return storage_; }
  const void* data() const noexcept { return storage_; }
  static constexpr std::size_t capacity() noexcept { return Size; }

 private:
  alignas(Align) unsigned char storage_[Size] = {};
};

}  // namespace tarn::util
