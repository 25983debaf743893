// blake3.hpp: the BLAKE3 hash in its three modes (plain, keyed, derive-key) with output of any
// length. Our own code: no Debian package carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace yw::peer {

class Blake3 final {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kOutLen = 32;

  Blake3();  // plain hash
  static Blake3 keyed(std::span<const std::uint8_t, kKeyLen> key);
  static Blake3 derive_key(std::string_view context);

  Blake3& update(std::span<const std::uint8_t> input);
  Blake3& update(std::string_view input);
  // Writes out.size() bytes of output; the hasher stays usable for more input.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kOutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
  };

  Blake3(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);
  void add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  ChunkState chunk_;
  // One entry per level of the chunk tree; 54 levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

std::array<std::uint8_t, Blake3::kOutLen> blake3(std::span<const std::uint8_t> input);

}  // namespace yw::peer
