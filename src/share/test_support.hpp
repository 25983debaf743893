// test_support.hpp: for the sharing tests: the second implementation of the byte layouts in
// Python (tests/fakes/share_crypto.py), fixed keys, and hex helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/test_child.hpp"
#include "json/record.hpp"
#include "peer/tls/identity.hpp"
#include "share/sas.hpp"

namespace yw::share::testing {

// The answer of the Python side to one JSON request, read as T.
template <class T>
T python(const std::string& request) {
  yw::testing::Child child({"/usr/bin/timeout", "60", "/usr/bin/python3", YW_SHARE_CRYPTO, request});
  const std::string answer = child.read_all();
  auto read = json::from_text<T>(answer);
  if (!read) throw std::runtime_error("python answered " + answer + ": " + read.error().full());
  return std::move(*read);
}

inline Bytes32 filled(std::uint8_t first) {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i * 7);
  return b;
}

inline peer::SecretKey key_from(std::uint8_t first) {
  const Bytes32 seed = filled(first);
  return peer::SecretKey::from_seed(seed);
}

inline std::string hex(std::span<const std::uint8_t> b) { return encode_hex(b); }

}  // namespace yw::share::testing
