#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/internal/migrations.hpp"
#include "store/internal/state.hpp"

namespace yw::store {
namespace {

using internal::Connection;

// Opening runs these exactly as one batch.
constexpr std::string_view kOpenPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000;\n             PRAGMA journal_size_limit=8388608;";
static_assert(kOpenPragmas.size() == 149);

constexpr int kBusyTimeoutMs = 5000;

std::string errno_text(int error) { return std::strerror(error); }

// SQLite would create a new file with the umask's mode; ours is private from its first byte.
// The write-ahead log and shared-memory files take the database file's mode.
Result<void> create_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(errno_text(errno));
  }
  int changed = ::fchmod(fd, 0600);
  int error = errno;
  ::close(fd);
  if (changed != 0) return fail(errno_text(error));
  return {};
}

// SQLite gives these the database file's mode, so a database file that an older release left
// with a wider mode would pass it on.
void make_private(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600)
    (void)::chmod(path.c_str(), 0600);
}

Result<Connection> open_connection(const std::filesystem::path& file, const std::string& shown) {
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos)
    return fail("cannot open " + shown, Error("path contains a NUL character"));
  if (!text::is_valid_utf8(name))
    return fail("cannot open " + shown, Error("path is not valid UTF-8"));
  if (auto created = create_private(name); !created)
    return fail("cannot open " + shown, std::move(created.error()));
  auto connection = Connection::open(name, kBusyTimeoutMs);
  if (!connection) return fail("cannot open " + shown, std::move(connection.error()));
  return connection;
}

}  // namespace

namespace internal {
std::int64_t unix_ms(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since_epoch = at.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}
}  // namespace internal

std::int64_t now_ms() { return internal::unix_ms(std::chrono::system_clock::now()); }

Result<Store> Store::open(const std::filesystem::path& file) {
  const std::string shown = text::to_valid_utf8(file.native());
  auto connection = open_connection(file, shown);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Read before anything writes, so a file that is not ours stays byte for byte as it was.
  auto version = connection->query_integer("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < 0)
    return fail("cannot open " + shown,
                Error("database schema version " + std::to_string(*version) +
                      " was not written by this program; the file was left unchanged"));

  if (auto set = connection->exec(kOpenPragmas); !set)
    return std::unexpected(std::move(set.error()));
  make_private(file.native() + "-wal");
  make_private(file.native() + "-shm");

  if (*version > internal::kSchemaVersion)
    // A rolled-back update must keep running on what the newer release wrote.
    log::warn(internal::kLogTarget,
              "database schema is newer than this release; using it unchanged",
              {{"version", std::to_string(*version)},
               {"known_version", std::to_string(internal::kSchemaVersion)}});

  if (auto migrated = internal::migrate(*connection, *version); !migrated)
    return std::unexpected(std::move(migrated.error()));
  if (auto compacted = internal::compact_if_needed(*connection); !compacted)
    return std::unexpected(std::move(compacted.error()));

  return Store(std::make_shared<internal::StoreState>(std::move(*connection)));
}

Result<void> Store::close() const {
  return internal::locked(*this, {"close store"},
                          [](internal::Connection& connection) { return connection.close_checked(); });
}

}  // namespace yw::store
