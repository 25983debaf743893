/*
 * Requests are rounded up to a size class and served from that class's free list, or from malloc
 * when the list is empty; larger ones go straight to malloc. The header written in front of each
 * block lets release and reallocate recover its class and size from the pointer alone. The lock
 * guards the lists and the cached byte count, which change together.
 */
#include "peer/quic/mem_pool.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace yw::peer {

namespace {

// In front of every block: its class, or kLarge and the size asked for. 16 bytes keep the
// block aligned for any type, as malloc's are.
constexpr std::uint32_t kLarge = std::numeric_limits<std::uint32_t>::max();
struct alignas(16) Header {
  std::uint32_t cls;
  std::size_t size;
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

// Four classes per doubling above 64 bytes (80, 96, 112, 128, 160, ...): a block wastes at
// most a fifth of itself.
std::uint32_t class_of(std::size_t n) {
  if (n <= MemPool::kMinBlock) return 0;
  // For n = 100, b is 7, quarter 16 and step 3, giving class 3, which block_bytes turns back into
  // 64 + 3 * 16 = 112.
  auto b = static_cast<std::size_t>(std::bit_width(n - 1));  // 2^(b-1) < n <= 2^b
  std::size_t quarter = std::size_t{1} << (b - 3);
  std::size_t step = (n - (std::size_t{1} << (b - 1)) + quarter - 1) / quarter;  // 1 to 4
  return static_cast<std::uint32_t>(1 + (b - 7) * 4 + (step - 1));
}

std::size_t block_bytes(std::uint32_t cls) {
  if (cls == 0) return MemPool::kMinBlock;
  std::size_t group = (cls - 1) / 4, step = (cls - 1) % 4 + 1;
  return (MemPool::kMinBlock << group) + step * ((MemPool::kMinBlock / 4) << group);
}

}  // namespace

MemPool::~MemPool() {
  // Blocks still held by callers are on no list, so they are not freed here.
  for (Free*& head : free_) {
    while (head) {
      Free* next = head->next;
      std::free(header_of(head));
      head = next;
    }
  }
}

void* MemPool::allocate(std::size_t n) {
  if (n > kMaxBlock) {
    // Adding the header to a size this close to the maximum would wrap to a tiny malloc.
    if (n > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
    if (!h) return nullptr;
    h->cls = kLarge;
    h->size = n;
    return h + 1;
  }
  std::uint32_t cls = class_of(n);
  {
    std::lock_guard hold(lock_);
    if (Free* f = free_[cls]) {
      free_[cls] = f->next;
      cached_ -= block_bytes(cls);
      // The header still holds the class and size from the block's first allocation.
      return f;
    }
  }
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + block_bytes(cls)));
  if (!h) return nullptr;
  h->cls = cls;
  h->size = block_bytes(cls);
  return h + 1;
}

void* MemPool::allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* MemPool::reallocate(void* p, std::size_t n) {
  if (!p) return allocate(n);
  if (n == 0) {
    release(p);
    return nullptr;
  }
  std::size_t have = header_of(p)->size;
  // A large block shrunk to 70000 stays put with its old size recorded; shrunk to 1000, it moves
  // to a pooled block.
  if (n <= have && (header_of(p)->cls != kLarge || n > kMaxBlock)) return p;
  void* q = allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(have, n));
  release(p);
  return q;
}

void MemPool::release(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  if (h->cls != kLarge) {
    std::lock_guard hold(lock_);
    // Headers are not counted towards the bound.
    if (cached_ + block_bytes(h->cls) <= max_cached_) {
      // The link overwrites the block's first bytes, not its header.
      auto* f = static_cast<Free*>(p);
      f->next = free_[h->cls];
      free_[h->cls] = f;
      cached_ += block_bytes(h->cls);
      return;
    }
  }
  std::free(h);
}

std::size_t MemPool::cached_bytes() const {
  std::lock_guard hold(lock_);
  return cached_;
}

}  // namespace yw::peer
