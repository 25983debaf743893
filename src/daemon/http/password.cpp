/*
 * Hashes, stores and checks the panel password with Argon2. set_password() goes through
 * hash_password(), argon2_raw() and format_phc() to a PHC string in the settings;
 * verify_password() goes the other way, taking salt and costs from the stored string with
 * parse_phc() and hashing again. Since the costs travel with each hash, new cost defaults in Phc
 * apply to new hashes while older ones still verify. parse_phc() checks the numbers before
 * argon2_raw() acts on them.
 */
#include "daemon/http/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace yw::daemon::auth {

namespace {

constexpr std::string_view kPasswordHash = "auth.password_hash";
// Both sizes apply to new hashes only; a verification takes its sizes from the stored string.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds on what a stored string may ask of a verification, so a tampered setting cannot
// make every login allocate gigabytes.
constexpr std::uint32_t kMaxMemoryKib = 1u << 20;
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::uint32_t kMaxLanes = 16;

// A 16-byte salt encodes to 24 characters ending in "==", which leaves 22; a 32-byte hash leaves
// 43.
std::string unpadded_base64(std::span<const std::uint8_t> bytes) {
  std::string text = encoding::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::vector<std::uint8_t>> from_unpadded_base64(std::string_view text) {
  // A length of 4n+1 cannot come from whole bytes, as one extra character carries only 6 bits.
  // Refusing "=" leaves one accepted form, the unpadded one.
  if (text.empty() || text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // 22 characters get 2 signs. The outer "% 4" turns 4 into 0 when the length is already a
  // multiple of 4.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = encoding::base64_decode(padded);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::uint32_t> number_after(std::string_view piece, std::string_view key) {
  if (!piece.starts_with(key)) return std::nullopt;
  piece.remove_prefix(key.size());
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The number must fill the whole piece, so "t=2x" fails; from_chars itself reports a value too
  // large for 32 bits.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(separator, start);
    // At the last part `at` is npos, and substr cuts the huge count down to the rest of the text.
    // A leading separator yields an empty first part, which parse_phc() expects.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

argon2_type type_of(Phc::Algorithm algorithm) {
  switch (algorithm) {
    case Phc::Algorithm::kArgon2d: return Argon2_d;
    case Phc::Algorithm::kArgon2i: return Argon2_i;
    case Phc::Algorithm::kArgon2id: return Argon2_id;
  }
  return Argon2_id;
}

// Raw Argon2 into `out`; the error is the library's message.
Result<void> argon2_raw(const Phc& phc, std::string_view password, std::span<std::uint8_t> out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(phc.salt.data());
  context.saltlen = static_cast<std::uint32_t>(phc.salt.size());
  context.t_cost = phc.passes;
  context.m_cost = phc.memory_kib;
  context.lanes = phc.lanes;
  context.threads = phc.lanes;
  context.version = phc.version == 16 ? ARGON2_VERSION_10 : ARGON2_VERSION_13;
  // The default flags leave the password buffer alone. The flag that clears it would write through
  // the const_cast above into the caller's text.
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int result = argon2_ctx(&context, type_of(phc.algorithm));
  if (result != ARGON2_OK) return fail(argon2_error_message(result));
  return {};
}

}  // namespace

std::optional<Phc> parse_phc(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '$');
  // "", algorithm, [v=..], params, salt, hash
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  if (!parts[0].empty()) return std::nullopt;
  Phc phc;
  if (parts[1] == "argon2id") phc.algorithm = Phc::Algorithm::kArgon2id;
  else if (parts[1] == "argon2i") phc.algorithm = Phc::Algorithm::kArgon2i;
  else if (parts[1] == "argon2d") phc.algorithm = Phc::Algorithm::kArgon2d;
  else return std::nullopt;
  // Index of the cost parameters: 2 without a version part, 3 with one. Salt and hash are the two
  // parts after it.
  std::size_t next = 2;
  if (parts.size() == 6) {
    auto version = number_after(parts[2], "v=");
    if (!version || (*version != 16 && *version != 19)) return std::nullopt;
    phc.version = *version;
    next = 3;
  }
  std::vector<std::string_view> params = split(parts[next], ',');
  if (params.size() != 3) return std::nullopt;
  auto m = number_after(params[0], "m="), t = number_after(params[1], "t="), p = number_after(params[2], "p=");
  if (!m || !t || !p) return std::nullopt;
  // Argon2 needs at least 8 KiB for each lane, so p=4 requires m of 32 or more. The lanes are
  // bounded before the multiplication, which therefore cannot overflow.
  if (*t < 1 || *t > kMaxPasses || *p < 1 || *p > kMaxLanes || *m < 8 * *p || *m > kMaxMemoryKib) return std::nullopt;
  phc.memory_kib = *m;
  phc.passes = *t;
  phc.lanes = *p;
  auto salt = from_unpadded_base64(parts[next + 1]);
  auto hash = from_unpadded_base64(parts[next + 2]);
  // 8 bytes of salt and 4 of output are Argon2's own minimums; the upper limit bounds the buffer
  // that verify_password() allocates.
  if (!salt || !hash || salt->size() < 8 || hash->size() < 4 || hash->size() > 1024) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

std::string format_phc(const Phc& phc) {
  // Indexed by the enum's value, so the names must keep the order of Phc::Algorithm.
  constexpr std::string_view kNames[] = {"argon2d", "argon2i", "argon2id"};
  return "$" + std::string(kNames[static_cast<int>(phc.algorithm)]) + "$v=" + std::to_string(phc.version) +
         "$m=" + std::to_string(phc.memory_kib) + ",t=" + std::to_string(phc.passes) +
         ",p=" + std::to_string(phc.lanes) + "$" + unpadded_base64(phc.salt) + "$" + unpadded_base64(phc.hash);
}

Result<std::string> hash_password(std::string_view password) {
  Phc phc;
  phc.salt.resize(kSaltBytes);
  random_bytes(phc.salt);
  phc.hash.resize(kHashBytes);
  if (auto hashed = argon2_raw(phc, password, phc.hash); !hashed)
    return fail("hashing failed: " + hashed.error().message());
  return format_phc(phc);
}

bool verify_password(std::string_view stored, std::string_view password) {
  auto phc = parse_phc(stored);
  if (!phc) return false;
  // The output length is an input to Argon2, so it must be the stored hash's length for the
  // results to match.
  std::vector<std::uint8_t> computed(phc->hash.size());
  if (!argon2_raw(*phc, password, computed)) return false;
  // Takes the same time wherever the first difference lies, so timing does not show how much of
  // the hash matched.
  return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

Result<void> set_password(const store::Store& store, std::string_view password) {
  std::size_t chars = 0;
  // Counts decoded characters, not bytes: five two-byte letters fill 10 bytes but count as 5 and
  // are refused.
  for (std::size_t pos = 0; pos < password.size(); ++chars) (void)text::decode_next(password, pos);
  if (chars < kMinPasswordChars)
    return fail("password must be at least " + std::to_string(kMinPasswordChars) + " characters");
  auto phc = hash_password(password);
  if (!phc) return std::unexpected(std::move(phc.error()));
  // The hash is replaced before the sessions end, so nobody signed out can return with the old
  // password. If ending them fails, the error is returned although the new password already holds.
  if (auto stored = store.set_setting(kPasswordHash, *phc); !stored) return stored;
  if (auto ended = store.delete_all_auth_sessions(); !ended) return ended;
  store.audit("cli", "auth.set_password", "");
  return {};
}

bool has_password(const store::Store& store) {
  auto hash = store.get_setting(kPasswordHash);
  return hash && hash->has_value();
}

}  // namespace yw::daemon::auth
