// password.hpp: the panel password: Argon2 hashes in PHC strings that we write and read
// ourselves, setting the password from the command line and asking whether one is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::daemon::auth {

inline constexpr std::size_t kMinPasswordChars = 10;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", salt and hash in base64 without padding.
struct Phc {
  enum class Algorithm { kArgon2d, kArgon2i, kArgon2id };
  Algorithm algorithm = Algorithm::kArgon2id;
  std::uint32_t version = 19;  // 16 or 19; a string without "v=" means 19
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

std::optional<Phc> parse_phc(std::string_view text);
std::string format_phc(const Phc& phc);

// A fresh 16-byte salt, Argon2id with the parameters above, 32 bytes of output.
Result<std::string> hash_password(std::string_view password);
// False for a wrong password and for a stored text that is no Argon2 PHC string.
bool verify_password(std::string_view stored, std::string_view password);

// Stores the hash of a new password and signs every browser out.
Result<void> set_password(const store::Store& store, std::string_view password);
// Whether `auth.password_hash` exists, with any value; a read error counts as none.
bool has_password(const store::Store& store);

}  // namespace yw::daemon::auth
