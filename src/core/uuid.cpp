#include "core/uuid.hpp"

#include <algorithm>
#include <chrono>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace yw::uuid {
namespace {

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kMaxMs = (std::uint64_t{1} << 48) - 1;

// A fresh counter keeps its top bit clear, so a millisecond has room for 2^41 more ids.
std::uint64_t fresh_counter() {
  std::array<std::uint8_t, 8> r;
  random_bytes(r);
  std::uint64_t v = 0;
  for (std::uint8_t b : r) v = (v << 8) | b;
  return v & ((std::uint64_t{1} << (kCounterBits - 1)) - 1);
}

}  // namespace

std::string Uuid::text() const {
  const std::string hex = encoding::hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Uuid make_v4() {
  Uuid id;
  random_bytes(id.bytes);
  id.bytes[6] = static_cast<std::uint8_t>(0x40 | (id.bytes[6] & 0x0F));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

Uuid V7Generator::next(std::uint64_t unix_ms) {
  unix_ms = std::min(unix_ms, kMaxMs);
  std::uint64_t ms, counter;
  {
    std::lock_guard lock(mutex_);
    if (unix_ms > last_ms_) {
      last_ms_ = unix_ms;
      counter_ = fresh_counter();
    } else if (++counter_ >> kCounterBits != 0) {
      // The counter ran out within one millisecond: borrow the next one.
      ++last_ms_;
      counter_ = fresh_counter();
    }
    ms = last_ms_;
    counter = counter_;
  }
  Uuid id;
  random_bytes(std::span(id.bytes).subspan(12));
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  id.bytes[7] = static_cast<std::uint8_t>(counter >> 30);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  id.bytes[9] = static_cast<std::uint8_t>(counter >> 16);
  id.bytes[10] = static_cast<std::uint8_t>(counter >> 8);
  id.bytes[11] = static_cast<std::uint8_t>(counter);
  return id;
}

Uuid make_v7() {
  static V7Generator generator;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return generator.next(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string v4() { return make_v4().text(); }
std::string v7() { return make_v7().text(); }

}  // namespace yw::uuid
