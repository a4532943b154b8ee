// Request callbacks that complete a promise: the caller gets a future of the
// decoded result, and the client interceptors see the result and the reply
// state before the caller does.
#pragma once

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <drosk/Diagnostics.h>
#include <drosk/Try.h>
#include <drosk/Unit.h>
#include <drosk/futures/Future.h>

#include <tarn/async/RequestCallback.h>

namespace tarn {

class RequestChannel;

// The promise's content: the value or the error, each with the reply state,
// so that the interceptors can still see the header and the context stack.
// (A variant: the reply state is move-only.)
template <class T>
using FutureCallbackResult =
    std::variant<std::monostate, std::pair<T, ClientReplyState>, std::pair<drosk::exception_holder, ClientReplyState>>;

template <class T>
class FutureCallbackBase : public RequestCallback {
 public:
  FutureCallbackBase(drosk::Promise<FutureCallbackResult<T>>&& promise, std::shared_ptr<RequestChannel> channel)
      : promise_(std::move(promise)), channel_(std::move(channel)) {}

  void requestSent() override {}
  void requestError(ClientReplyState&& state) override {
    DROSK_SAFE_CHECK(state.isException(), "Check failed: state.isException() ");
    drosk::exception_holder ew = std::move(state).exception();
    fail(std::move(ew), std::move(state));
  }

 protected:
  void fail(drosk::exception_holder ew, ClientReplyState&& state) {
    promise_.setValue(FutureCallbackResult<T>(std::in_place_index<2>, std::move(ew), std::move(state)));
  }
  void succeed(T&& value, ClientReplyState&& state) {
    promise_.setValue(FutureCallbackResult<T>(std::in_place_index<1>, std::move(value), std::move(state)));
  }

 private:
  drosk::Promise<FutureCallbackResult<T>> promise_;
  std::shared_ptr<RequestChannel> channel_;
};

template <class T>
class FutureCallback : public FutureCallbackBase<T> {
 public:
  // Decodes the reply; an empty holder on success.
  using Processor = std::conditional_t<std::is_same_v<T, drosk::Unit>, drosk::exception_holder (*)(ClientReplyState&),
                                       drosk::exception_holder (*)(T&, ClientReplyState&)>;

  FutureCallback(drosk::Promise<FutureCallbackResult<T>>&& promise, std::shared_ptr<RequestChannel> channel,
                 Processor processor)
      : FutureCallbackBase<T>(std::move(promise), std::move(channel)), processor_(processor) {}

  void replyReceived(ClientReplyState&& state) override {
    DROSK_SAFE_CHECK(!state.isException(), "Check failed: !state.isException() ");
    DROSK_SAFE_CHECK(state.hasResponseBuffer(), "Check failed: state.hasResponseBuffer() ");
    if constexpr (std::is_same_v<T, drosk::Unit>) {
      if (drosk::exception_holder ew = processor_(state)) return this->fail(std::move(ew), std::move(state));
      this->succeed(drosk::Unit{}, std::move(state));
    } else {
      T value{};
      if (drosk::exception_holder ew = processor_(value, state)) return this->fail(std::move(ew), std::move(state));
      this->succeed(std::move(value), std::move(state));
    }
  }

 private:
  Processor processor_;
};

// The form the generated semi-future methods use: safe to complete inline.
template <class T>
class BareFutureCallback : public FutureCallback<T> {
 public:
  using FutureCallback<T>::FutureCallback;
  bool isInlineSafe() const override { return true; }
};

namespace detail {

template <class T>
struct FutureCallbackHelper {
  static FutureCallbackResult<T> makeResult(T&& value, ClientReplyState&& state) {
    return FutureCallbackResult<T>(std::in_place_index<1>, std::move(value), std::move(state));
  }

  static std::pair<drosk::Try<T>, ClientReplyState> extractResultWrapped(FutureCallbackResult<T>&& result) {
    if (auto* value = std::get_if<1>(&result)) {
      return {drosk::Try<T>(std::move(value->first)), std::move(value->second)};
    }
    if (auto* error = std::get_if<2>(&result)) {
      return {drosk::Try<T>(std::move(error->first)), std::move(error->second)};
    }
    throw std::logic_error("future callback result holds neither a value nor an error");
  }

  static drosk::Try<T> processClientInterceptorsAndExtractResult(FutureCallbackResult<T>&& result) noexcept {
    try {
      auto [tried, state] = extractResultWrapped(std::move(result));
      if (ContextStack* stack = state.ctx()) {
        return stack->processClientInterceptorsOnResponse(state.header(), std::move(tried));
      }
      return std::move(tried);
    } catch (...) {
      return drosk::Try<T>(drosk::exception_holder(std::current_exception()));
    }
  }
};

}  // namespace detail
}  // namespace tarn
