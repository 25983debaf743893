// mem_pool.hpp: a free-list allocator for the QUIC library's own allocations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace yw::peer {

// Blocks come in size classes; a freed block waits on its class's list for the next
// allocation of that class, up to `max_cached` bytes in all, beyond which it goes back to the
// system allocator, as does everything still cached when the pool goes. Larger requests go
// straight to the system allocator. Every call takes the pool's lock, so connections on
// several threads may share one pool.
class MemPool final {
 public:
  static constexpr std::size_t kMinBlock = 64;
  static constexpr std::size_t kMaxBlock = 64 * 1024;
  static constexpr std::size_t kClasses = 41;  // 64 B, then four per doubling up to kMaxBlock

  explicit MemPool(std::size_t max_cached) : max_cached_(max_cached) {}
  ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // nullptr when the system allocator fails, as malloc would.
  void* allocate(std::size_t n);
  void* allocate_zeroed(std::size_t count, std::size_t size);
  // As realloc: nullptr frees `p` when n is 0; keeps `p` when the system allocator fails.
  void* reallocate(void* p, std::size_t n);
  void release(void* p);

  std::size_t cached_bytes() const;

 private:
  struct Free {
    Free* next;
  };
  std::size_t max_cached_;
  mutable std::mutex lock_;
  std::array<Free*, kClasses> free_{};
  std::size_t cached_ = 0;
};

}  // namespace yw::peer
