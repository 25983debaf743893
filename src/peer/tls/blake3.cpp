/*
 * Computes BLAKE3 as a tree of 1024-byte chunks, each a chain of 64-byte blocks. update() buffers
 * input and compresses a block only once more input follows; a finished chunk hands its chaining
 * value to add_chunk_cv(), which merges subtrees of equal size on a stack. finalize() folds the
 * open chunk into that stack and sets the root flag on the last node alone. The three modes differ
 * just in their key words and flag bits.
 */
#include "peer/tls/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace yw::peer {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// One bit each, so a node can combine them: an input of at most 64 bytes is one block carrying
// chunk start, chunk end and root.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                      1, 11, 12, 5,  9, 14, 15, 8};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // Four column mixes, then four diagonal ones; calls within a group touch separate words, but
    // the groups must keep their order.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

Words16 load_block(const std::uint8_t* bytes) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    // Little-endian on any host: bytes 01 02 03 04 give 0x04030201. Widening comes first because a
    // plain byte would be promoted to signed int.
    w[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
           std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return w;
}

Words8 load_key(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 64> padded{};
  std::copy(key.begin(), key.end(), padded.begin());
  return first8(load_block(padded.data()));
}

// A node whose output is not yet known to be the root.
struct Output {
  Words8 input_cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  // Repeats one compression with a counter of output blocks, not of chunks: 131 bytes take three
  // calls, giving 64, 64 and 3 bytes. A shorter output is therefore a prefix of a longer one.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      Words16 w = compress(input_cv, block, block_counter++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) {
          out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
        }
      }
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key,
                     std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // The key words stand where a chunk has its chaining value, the two children fill the block
  // exactly, and a parent's counter is 0.
  return Output{key, block, 0, kBlockLen, flags | kParent};
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_words_(key_words), flags_(flags) {
  chunk_.cv = key_words;
  chunk_.flags = flags;
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLen> key) {
  return Blake3(load_key(key), kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  auto context_key = context_hasher.finalize();
  // The context's digest becomes the key words; the caller then feeds the key material through
  // update().
  return Blake3(load_key(context_key), kDeriveKeyMaterial);
}

Blake3& Blake3::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is closed only when more input follows: the last chunk may be the root.
    if (chunk_.blocks_compressed * kBlockLen + chunk_.block_len == kChunkLen) {
      Output out{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, kBlockLen,
                 chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      add_chunk_cv(out.chaining_value(), total_chunks);
      // Each chunk starts again from the key words, not from the previous chunk's value; only the
      // counter carries over.
      chunk_ = ChunkState{key_words_, total_chunks, {}, 0, 0, flags_};
    }
    // A full block is held back until more input comes, since the last block of the input needs
    // kChunkEnd. Clearing the buffer afterwards keeps a short final block zero-padded for
    // load_block().
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter,
                                  kBlockLen, chunk_.flags | start));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
  return *this;
}

// total_chunks includes the chunk being added and must not be 0, or the loop would not end. At 3
// (binary 11) nothing merges and two values are stacked; at 4 (binary 100) chunk 3 joins 4, then
// 1-2 joins 3-4, leaving one.
void Blake3::add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one completed subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_words_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Output output{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
                chunk_.flags | start | kChunkEnd};
  // The stack top is the nearest left neighbour, so folding runs downwards. With 3073 bytes the
  // stack holds chunks 1-2 and chunk 3: the open chunk 4 joins 3 first, then 1-2. Up to 1024 bytes
  // the stack is empty and the chunk itself is the root.
  for (std::size_t i = cv_stack_len_; i-- > 0;) {
    output = parent_output(cv_stack_[i], output.chaining_value(), key_words_, flags_);
  }
  output.root_bytes(out);
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::array<std::uint8_t, Blake3::kOutLen> blake3(std::span<const std::uint8_t> input) {
  return Blake3().update(input).finalize();
}

}  // namespace yw::peer
