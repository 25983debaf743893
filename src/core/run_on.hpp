// run_on.hpp: awaits a coroutine that runs on another executor (a strand, the blocking pool),
// passing the caller's cancellation on to it.
//
// Boost 1.81's own form, `co_await co_spawn(other, task, use_awaitable)`, hands a cancellation
// to the other executor as a raw pointer into the spawned task's completion handler; when the
// task finishes before that hand-over runs, the handler is already freed and the cancellation
// writes into freed memory. Here the signal is shared by both sides, so a late cancellation
// finds it alive and reaches nothing.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "core/asio_fwd.hpp"

namespace yw {

namespace run_on_detail {

template <class T>
struct Completion {
  using type = void(std::exception_ptr, T);
};
template <>
struct Completion<void> {
  using type = void(std::exception_ptr);
};

}  // namespace run_on_detail

template <class Executor, class T>
Task<T> run_on(Executor executor, Task<T> task) {
  namespace asio = boost::asio;
  auto start = [executor](auto handler, Task<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected())
      outer.assign([executor, signal](asio::cancellation_type type) {
        asio::dispatch(executor, [signal, type] { signal->emit(type); });
      });
    // The caller's executor has work while the task runs elsewhere, and hears the end there.
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::co_spawn(
        executor, std::move(body),
        asio::bind_cancellation_slot(
            signal->slot(), [handler = std::move(handler), outer, back = std::move(back), signal](
                                std::exception_ptr error, auto... value) mutable {
              auto caller = back.get_executor();
              asio::dispatch(caller, [handler = std::move(handler), outer, back = std::move(back), error,
                                      ... value = std::move(value)]() mutable {
                if (outer.is_connected()) outer.clear();
                std::move(handler)(error, std::move(value)...);
              });
            }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, typename run_on_detail::Completion<T>::type>(
      std::move(start), asio::use_awaitable, std::move(task));
}

}  // namespace yw
