// select.hpp: one pass of an actor's select over its named sources, and the wake-ups its loop
// sleeps on when no source has anything. Sources are an enum whose last member is kCount; each
// is asked in turn whether it is ready and the first that is wins the pass. A fair pass starts
// at a random source, so one that is always ready cannot starve the rest; a biased pass asks
// them in their declared order, for loops where one must go first (a stop before more work).
// Runtime-free, like the watchable value it waits on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/watchable.hpp"

namespace yw {

template <class Source>
concept SelectSources = std::is_enum_v<Source> && requires { Source::kCount; };

template <SelectSources Source>
inline constexpr int kSourceCount = static_cast<int>(Source::kCount);

// The first ready source in declared order; none when no source is ready.
template <SelectSources Source, class Ready>
std::optional<Source> select_biased(Ready&& ready) {
  for (int i = 0; i < kSourceCount<Source>; ++i)
    if (ready(static_cast<Source>(i))) return static_cast<Source>(i);
  return std::nullopt;
}

// The first ready source going round from one drawn from `random`; none when no source is ready.
template <SelectSources Source, class Random, class Ready>
std::optional<Source> select_fair(Random& random, Ready&& ready) {
  constexpr int n = kSourceCount<Source>;
  std::uniform_int_distribution<int> pick(0, n - 1);
  const int first = pick(random);
  for (int k = 0; k < n; ++k) {
    auto source = static_cast<Source>((first + k) % n);
    if (ready(source)) return source;
  }
  return std::nullopt;
}

// One wake-up per watched value, each calling `wake` once the value moves past the epoch its
// owner saw; the ones not yet called are dropped when this goes.
class ChangeWakeups final {
 public:
  explicit ChangeWakeups(std::function<void()> wake) : wake_(std::move(wake)) {}
  ChangeWakeups(const ChangeWakeups&) = delete;
  ChangeWakeups& operator=(const ChangeWakeups&) = delete;
  ~ChangeWakeups() {
    for (auto& disarm : armed_) disarm();
  }

  // The watchable must outlive this.
  template <class T>
  void watch(const Watchable<T>& value, std::uint64_t seen) {
    auto ticket = value.notify_after(seen, wake_);
    if (ticket == 0) changed_ = true;
    else armed_.emplace_back([&value, ticket] { value.cancel_notify(ticket); });
  }
  // A watched value had moved on already when it was watched: no wake-up will come for it.
  bool changed() const { return changed_; }

 private:
  std::function<void()> wake_;
  std::vector<std::function<void()>> armed_;
  bool changed_ = false;
};

}  // namespace yw
