/*
 * Loads the push sender key from its hex file, reconciles it with the keystore and writes the file
 * only when the two differ. init_sender passes the parsed key, or none when there is no file, to
 * load_or_create and returns the key that call yields. A read error or text that does not parse
 * ends the call before the keystore is consulted, leaving the file as it was.
 */
#include "daemon/push/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "core/uuid.hpp"
#include "p2p/keystore.hpp"

namespace yw::daemon::push {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyName = "push.sender";

Error os_error(int code) { return Error(std::strerror(code)); }

// Writes through a volatile pointer, because a compiler may drop plain stores to a string that is
// about to be destroyed.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

// None when there is no file; an error when there is one that cannot be read.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("cannot read " + path.string(), os_error(errno));
  }
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int code = errno;
      ::close(fd);
      wipe(text);
      return fail("cannot read " + path.string(), os_error(code));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // far beyond any key: corrupted either way
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Through a temporary file in the same folder and a rename, so a crash never leaves a partial key.
Result<void> write_key(const fs::path& path, const Key32& key) {
  std::string hex = encoding::hex_encode(key);
  fs::path temp = path;
  temp += ".tmp-" + uuid::v4();
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, not after a
  // later chmod.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int code = 0;
  if (fd < 0) {
    code = errno;
  } else {
    std::size_t done = 0;
    // write may take only part of the bytes; EINTR leaves code at 0, so the loop tries again.
    while (done < hex.size() && code == 0) {
      const ssize_t n = ::write(fd, hex.data() + done, hex.size() - done);
      if (n < 0 && errno != EINTR) code = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name is not given to unwritten contents. An earlier
    // error skips the rename and the old file stays.
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
    ::close(fd);
  }
  wipe(hex);
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write " + path.string(), os_error(code));
  }
  return {};
}

}  // namespace

Result<Key32> init_sender(const fs::path& key_file, const store::Store& store) {
  auto text = read_file(key_file);
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<Key32> stored;
  if (*text) {
    stored = p2p::keystore::parse_hex_key(**text);
    wipe(**text);
    if (!stored) return fail(key_file.string() + " is corrupted");
  }
  auto key = p2p::keystore::load_or_create(store, kKeyName, stored, p2p::keystore::KeyKind::kPlain);
  if (!key) return std::unexpected(std::move(key.error()));
  // True for a missing file as well as for a keystore key that differs from the file's.
  if (!stored || *stored != *key) {
    if (auto written = write_key(key_file, *key); !written) return std::unexpected(std::move(written.error()));
  }
  return *key;
}

}  // namespace yw::daemon::push
