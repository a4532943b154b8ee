// The read-copy-update domain: it names the executor that runs the
// domain's deferred reclamation callbacks.
#pragma once

#include "drosk/executors/Executor.h"

namespace drosk {

class rcu_domain {
 public:
  // A null executor selects the queued immediate executor, so callbacks
  // run on the thread that hands them over, after the one running there.
  explicit rcu_domain(Executor* executor = nullptr) noexcept
      : executor_(executor ? executor : &QueuedImmediateExecutor::instance()) {}
  rcu_domain(const rcu_domain&) = delete;
  rcu_domain& operator=(const rcu_domain&) = delete;

  Executor& executor() const noexcept { return *executor_; }

 private:
  Executor* executor_;
};

}  // namespace drosk
