// on_strand.hpp: whether the calling thread runs an executor's work right now. An actor's
// methods check it in debug builds, `assert(running_on(strand_))`, so that its claim to own
// its state is checked, not hoped for. Include from .cpp files only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace yw {

template <class Executor>
bool running_on(const boost::asio::strand<Executor>& strand) {
  return strand.running_in_this_thread();
}

// A type-erased executor is asked through what it holds: a strand, or an io_context's executor
// (which has one thread in the tests that use it). Any other kind cannot tell and passes.
inline bool running_on(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  using Plain = asio::io_context::executor_type;
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (auto* s = executor.target<asio::strand<Plain>>()) return s->running_in_this_thread();
  if (auto* e = executor.target<Plain>()) return e->running_in_this_thread();
  return true;
}

}  // namespace yw
