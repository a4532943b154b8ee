// Who runs an executor's work: the threads, by OS thread id, with a guard
// that keeps the set from changing while it is looked at.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace drosk {

class WorkerProvider {
 public:
  // While held, no thread listed with it can finish leaving the set.
  class KeepAlive {
   public:
    virtual ~KeepAlive() = default;
  };
  struct IdsWithKeepAlive {
    std::unique_ptr<KeepAlive> guard;
    std::vector<pid_t> threadIds;
  };

  virtual ~WorkerProvider() = default;
  virtual IdsWithKeepAlive collectThreadIds() = 0;
};

// The facet of an executor that hands out its worker provider. Nothing is
// ever destroyed through it.
class GetThreadIdCollector {
 public:
  virtual WorkerProvider* getThreadIdCollector() = 0;

 protected:
  ~GetThreadIdCollector() = default;
};

}  // namespace drosk
