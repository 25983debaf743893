#include "peer/quic/mem_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace yw::peer {
namespace {

// A freed block serves the next request of its class, and only of its class.
TEST(MemPoolTest, FreedBlockIsReusedByItsOwnClassOnly) {
  MemPool pool(1 << 20);
  struct Case {
    std::size_t first, again;
    bool same;
  };
  const std::vector<Case> cases = {
      {1, 64, true},       {65, 80, true},     {81, 96, true},     {100, 112, true},  {100, 96, false},
      {129, 160, true},    {161, 150, false},  {4097, 5120, true}, {5121, 5000, false},
      {65536, 57345, true}, {65536, 57344, false},
  };
  for (const auto& c : cases) {
    void* p = pool.allocate(c.first);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, c.first);
    pool.release(p);
    void* q = pool.allocate(c.again);
    EXPECT_EQ(p == q, c.same) << c.first << " then " << c.again;
    std::memset(q, 0xcd, c.again);
    pool.release(q);
  }
}

TEST(MemPoolTest, CacheStaysWithinItsBound) {
  MemPool pool(64 * 1024);
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(pool.allocate(4096));
  for (void* b : blocks) pool.release(b);
  // 4,096 bytes take a 4,096-byte block: sixteen fit, the rest went back to the system.
  EXPECT_EQ(pool.cached_bytes(), 64u * 1024);
  void* again = pool.allocate(4096);
  EXPECT_EQ(pool.cached_bytes(), 60u * 1024);
  pool.release(again);
  pool.release(pool.allocate(1 << 20));  // large blocks are never cached
  EXPECT_EQ(pool.cached_bytes(), 64u * 1024);
}

TEST(MemPoolTest, ZeroedReallocatedAndRefusedRequests) {
  MemPool pool(1 << 20);
  // A dirty cached block comes back zeroed when asked so.
  void* dirty = pool.allocate(300);
  std::memset(dirty, 0xff, 300);
  pool.release(dirty);
  auto* z = static_cast<unsigned char*>(pool.allocate_zeroed(30, 10));
  ASSERT_EQ(static_cast<void*>(z), dirty);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;

  // Growing keeps the contents, across classes and into a large block and back.
  for (int i = 0; i < 300; ++i) z[i] = static_cast<unsigned char>(i);
  void* p = z;
  for (std::size_t n : {310u, 320u, 3000u, 200000u, 70000u, 1000u}) {
    p = pool.reallocate(p, n);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], static_cast<unsigned char>(i)) << n;
  }
  EXPECT_EQ(pool.reallocate(p, 0), nullptr);  // frees, as realloc does
  void* fresh = pool.reallocate(nullptr, 10);
  EXPECT_NE(fresh, nullptr);
  pool.release(fresh);

  EXPECT_EQ(pool.allocate_zeroed(std::size_t{1} << 40, std::size_t{1} << 40), nullptr);
  EXPECT_EQ(pool.allocate(~std::size_t{0} - 4), nullptr);
  pool.release(nullptr);
}

}  // namespace
}  // namespace yw::peer
