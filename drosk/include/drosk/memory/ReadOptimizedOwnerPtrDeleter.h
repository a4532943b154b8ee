// Gathers the owners of many read-mostly shared objects and lets them go
// together: one switch of all their counts to global mode (the costly step
// that visits every thread), then one release per owner, in the order
// added.
#pragma once

#include <vector>

#include "drosk/Function.h"
#include "drosk/memory/PerThreadRefCount.h"

namespace drosk {

class ReadOptimizedOwnerPtrDeleter {
 public:
  ReadOptimizedOwnerPtrDeleter() = default;
  ReadOptimizedOwnerPtrDeleter(const ReadOptimizedOwnerPtrDeleter&) = delete;
  ReadOptimizedOwnerPtrDeleter& operator=(const ReadOptimizedOwnerPtrDeleter&) = delete;

  // Takes over the owner's reference (the owner is empty afterwards); an
  // empty owner adds nothing.
  template <class T>
  void add(ReadOptimizedOwnerPtr<T>& owner) {
    auto* core = owner.core_;
    if (!core) return;
    counts_.push_back(&core->count_);
    counts_.push_back(&core->weakCount_);
    releases_.push_back([core] { core->decref(); });
    owner.core_ = nullptr;
  }

  ~ReadOptimizedOwnerPtrDeleter() {
    PerThreadRefCount::useGlobal(counts_);
    for (auto& release : releases_) release();
  }

 private:
  std::vector<PerThreadRefCount*> counts_;
  std::vector<Function<void()>> releases_;
};

}  // namespace drosk
