// reset_key.hpp: the keyed hash behind the QUIC stateless-reset tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace yw::peer {

class ResetKey final {
 public:
  explicit ResetKey(std::span<const std::uint8_t, 32> key);
  static ResetKey generate();  // from the operating system's secure random source
  ~ResetKey();

  static constexpr std::size_t output_len() { return 32; }
  // `out` must be output_len() bytes: any other length is a bug of the caller.
  void compute(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const;
  // Compares all bytes without an early exit.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace yw::peer
