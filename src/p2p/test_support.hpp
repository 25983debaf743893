// test_support.hpp: what the phone-link tests share: in-memory stream halves that hand out
// their bytes in pieces of a chosen size, and a runner for coroutines that cannot hang.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>

#include "p2p/frames.hpp"

namespace yw::p2p::testing {

// Gives its bytes at most `piece` at a time, then a clean end (or `error` when set).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes, std::size_t piece = 1 << 20) : bytes_(std::move(bytes)), piece_(piece) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    if (n == 0 && error_) co_return fail(*error_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    largest_read_ = std::max(largest_read_, buffer.size());
    co_return n;
  }
  void fail_at_end(std::string error) { error_ = std::move(error); }
  std::size_t consumed() const { return pos_; }
  std::size_t largest_read() const { return largest_read_; }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t largest_read_ = 0;
  std::optional<std::string> error_;
};

class MemorySink final : public ByteSink {
 public:
  Task<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    ++writes;
    co_return Result<void>{};
  }
  // As a stream that takes gathered pieces: one write for them all.
  Task<Result<void>> write_gathered(std::span<const std::span<const std::uint8_t>> pieces) override {
    for (const auto& piece : pieces) written.insert(written.end(), piece.begin(), piece.end());
    ++writes;
    co_return Result<void>{};
  }
  Bytes written;
  int writes = 0;
};

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A frame: the big-endian length, then the payload.
inline Bytes framed(const Bytes& payload, std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(payload.size()));
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run_for(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

// Runs `task` on `io` to its end, then lets the tasks of closed endpoints end for `settle`. Past
// `limit` the test fails and the process ends, since a suspended body cannot be dropped safely.
template <class T>
T run(boost::asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60),
      std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(10));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (const auto settled = std::chrono::steady_clock::now() + settle; std::chrono::steady_clock::now() < settled;)
    io.run_one_for(std::chrono::milliseconds(10));
  return future.get();
}

}  // namespace yw::p2p::testing
