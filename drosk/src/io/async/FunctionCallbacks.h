// Loop and on-destruction callbacks that own a function and delete
// themselves once they ran.
#pragma once

#include "drosk/io/async/IoLoop.h"

namespace drosk {

class FunctionLoopCallback final : public IoLoop::LoopCallback {
 public:
  explicit FunctionLoopCallback(IoLoop::Func f) : f_(std::move(f)) {}
  // An exception from the function ends the process.
  void runLoopCallback() noexcept override {
    f_();
    delete this;
  }

 private:
  IoLoop::Func f_;
};

class FunctionOnDestructionCallback final : public IoLoop::OnDestructionCallback {
 public:
  explicit FunctionOnDestructionCallback(IoLoop::Func f) : f_(std::move(f)) {}

 private:
  void onIoLoopDestruction() override { f_(); }
  // Gone once it ran, also when the function threw.
  void runCallback() override {
    struct Delete {
      FunctionOnDestructionCallback* self;
      ~Delete() { delete self; }
    } done{this};
    OnDestructionCallback::runCallback();
  }
  IoLoop::Func f_;
};

}  // namespace drosk
