/*
 * Lets another process of the same user have the panel opened, over a Unix socket in the data
 * folder. Both sides derive the same address from that folder; the caller sends one line and waits
 * for "1", while a single service thread checks the peer, mints a ticket and starts the opener.
 * Closing wakes that thread through an eventfd, joins it and only then removes the socket file.
 * The process-wide functions keep one launcher alive for the tray and the stop step.
 */
#include "daemon/host/launcher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "daemon/host/tray.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

namespace yw::daemon::host {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLauncherTarget = "yarro_wells::launcher";
constexpr auto kSignalLimit = std::chrono::seconds(5);
// Requests are served one after another, so a client that connects and stays silent holds up the
// others for this long at most.
constexpr auto kRequestLimit = std::chrono::seconds(2);

// Reads errno, so it has to come directly after the call that failed.
Error os_error(std::string message) { return Error(std::move(message), Error(std::strerror(errno))); }

// The socket's address through a handle on the data folder: a deep data folder still fits
// the 108 bytes of a socket path.
struct SocketPlace {
  // Must stay open as long as the address is in use, since the address names this descriptor by
  // its number.
  UniqueFd folder;
  std::string name;
  sockaddr_un address{};

  static Result<SocketPlace> of(const fs::path& data_dir) {
    auto name = panel_socket_name(data_dir);
    if (!name) return std::unexpected(std::move(name.error()));
    SocketPlace place;
    place.folder.reset(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.folder) return std::unexpected(os_error("cannot open " + data_dir.string()));
    place.name = std::move(*name);
    // The length no longer depends on the data folder: 14 bytes of prefix, the descriptor's
    // digits, a slash and the 80-byte name. Descriptor 7 gives 96 bytes, 97 with the closing zero.
    const std::string path = "/proc/self/fd/" + std::to_string(place.folder.get()) + "/" + place.name;
    place.address.sun_family = AF_UNIX;
    std::memcpy(place.address.sun_path, path.c_str(), path.size() + 1);
    return place;
  }
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&address); }
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as waiting forever; a deadline that has
  // passed becomes a check without waiting.
  return static_cast<int>(std::max<long long>(0, left));
}

// Reads up to a line feed, at most `max` bytes, until `deadline`.
std::optional<std::string> read_line(int fd, std::size_t max, Clock::time_point deadline) {
  std::string line;
  // The line feed counts towards `max`: with 4, "abc" and its line feed pass, while "abcd" gives
  // none. A timeout or a peer that closes early also gives none, and the part already read is
  // dropped.
  while (line.size() < max) {
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    // The time left is worked out anew for each byte, so a slow sender cannot stretch the
    // deadline.
    if (::poll(&wait, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Set by the first attempt and never cleared, so neither a failed start nor a stop allows another
// one in this process.
std::atomic<bool> launcher_started{false};
std::atomic<PanelLauncher*> kept_launcher{nullptr};

}  // namespace

Result<std::string> panel_socket_name(const fs::path& data_dir) {
  // Different spellings of one folder must lead to the same name, or the command would miss the
  // service. A folder that does not exist is an error.
  auto canonical = paths::canonicalize(data_dir);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::string& text = canonical->native();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return fail("cannot hash the data folder");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "YarroWellsPanel-";
  // Two digits per byte, high half first: 0x3f adds "3f", and the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

std::string panel_address(std::uint16_t port, bool setup, std::string_view ticket) {
  // The ticket goes in the fragment, which browsers do not send with the request, so the page has
  // to read it.
  return "http://localhost:" + std::to_string(port) + "/" + (setup ? "setup" : "") + "#ticket=" + std::string(ticket);
}

struct PanelLauncher::Impl {
  SocketPlace place;
  UniqueFd listener;
  UniqueFd stop;
  // Identifies the socket file this launcher made, so that close can tell it from a successor's.
  ino_t inode = 0;
  LauncherOptions options;
  std::thread thread;

  void run() {
    for (;;) {
      pollfd waits[2] = {{.fd = listener.get(), .events = POLLIN, .revents = 0},
                         {.fd = stop.get(), .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so once a stop is signalled, requests still queued are not
      // taken up.
      if (waits[1].revents != 0) return;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) answer(client.get());
    }
  }

  // One request at a time, as a window procedure would: mint, open, answer "1" or "0".
  void answer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // Compares exact user ids: even root is refused when the service runs as another user. A
    // refused peer gets no reply, only a closed connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      log::warn(kLauncherTarget, "refused a panel request from another user", {{"uid", std::to_string(peer.uid)}});
      return;
    }
    auto request = read_line(fd, 16, Clock::now() + kRequestLimit);
    bool opened = false;
    // Unknown text, a timeout and a failed opening all end in the same "0".
    if (request && (*request == "open" || *request == "setup")) opened = open(*request == "setup");
    const char* reply = opened ? "1\n" : "0\n";
    (void)!::send(fd, reply, 2, MSG_NOSIGNAL);
  }

  // Failures are dropped quietly: the caller only learns that the panel did not open.
  bool open(bool setup) {
    auto ticket = options.mint ? options.mint() : std::nullopt;
    if (!ticket) return false;
    auto started = platform::launch_detached(options.opener, {panel_address(options.port, setup, *ticket)}, true);
    // True means that the opener was started, not that a browser showed the panel.
    return started.has_value();
  }
};

PanelLauncher::PanelLauncher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Runs on the caller's thread and may coincide with a request on the socket thread, so `mint` must
// bear concurrent calls.
bool PanelLauncher::open_panel(bool setup) { return impl_->open(setup); }

Result<std::unique_ptr<PanelLauncher>> PanelLauncher::start(const fs::path& data_dir, LauncherOptions options) {
  auto place = SocketPlace::of(data_dir);
  if (!place) return std::unexpected(std::move(place.error()));
  auto impl = std::make_unique<Impl>();
  impl->place = std::move(*place);
  impl->options = std::move(options);
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return std::unexpected(os_error("cannot create the panel socket"));
  // A socket left by an earlier run is replaced; the newest service answers.
  ::unlinkat(impl->place.folder.get(), impl->place.name.c_str(), 0);
  if (::bind(impl->listener.get(), impl->place.raw(), sizeof impl->place.address) != 0)
    return std::unexpected(os_error("cannot bind the panel socket"));
  // Before listen: a socket that is not listening takes no connection, so the mode holds
  // from the first request.
  struct stat info {};
  if (::fchmodat(impl->place.folder.get(), impl->place.name.c_str(), 0600, 0) != 0 ||
      ::fstatat(impl->place.folder.get(), impl->place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_error("cannot make the panel socket private"));
  // Taken from the file by name, because fstat on the listener would describe the socket object
  // and not its file.
  impl->inode = info.st_ino;
  if (::listen(impl->listener.get(), 8) != 0) return std::unexpected(os_error("cannot listen on the panel socket"));
  // Has to exist before the thread starts, which polls it from its first pass.
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) return std::unexpected(os_error("cannot start the panel launcher"));
  // The thread keeps a bare pointer: moving the unique_ptr below leaves the Impl where it is, and
  // close joins the thread before the Impl goes.
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->run(); });
  return std::make_unique<PanelLauncher>(std::move(impl));
}

PanelLauncher::~PanelLauncher() { close(); }

void PanelLauncher::close() {
  // Makes a second close, such as the destructor's after an explicit one, do nothing.
  if (!impl_->thread.joinable()) return;
  // An eventfd takes exactly eight bytes. Nobody reads the value back, so the descriptor stays
  // readable until the thread sees it.
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  impl_->thread.join();
  struct stat info {};
  // A newer service replaces the file with its own, which has another inode; removing it by name
  // alone would make that service unreachable.
  if (::fstatat(impl_->place.folder.get(), impl_->place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_ino == impl_->inode)
    ::unlinkat(impl_->place.folder.get(), impl_->place.name.c_str(), 0);
}

Result<void> start_panel_launcher(const fs::path& data_dir, LauncherOptions options) {
  if (launcher_started.exchange(true)) return fail("panel already started");
  auto launcher = PanelLauncher::start(data_dir, std::move(options));
  if (!launcher) return fail("cannot start the panel launcher", std::move(launcher.error()));
  // Kept until the process ends (the tray holds it); the socket closes at the stop.
  PanelLauncher* kept = launcher->release();
  kept_launcher.store(kept);
  auto tray = TrayIcon::start([kept] { kept->open_panel(false); });
  // A desktop without a tray is no failure. The released icon keeps calling into the launcher,
  // which is why the launcher is never freed.
  if (tray) (void)tray->release();
  else log::info(kLauncherTarget, "no tray icon: " + tray.error().full());
  return {};
}

void stop_panel_launcher() {
  // Taking the pointer out lets only one caller close it. It is closed and not deleted, as the
  // tray may still use it.
  if (PanelLauncher* kept = kept_launcher.exchange(nullptr)) kept->close();
}

Result<void> signal_running_panel(const fs::path& data_dir, bool setup) {
  // Set before connecting, so time spent waiting for a connection is taken from the wait for the
  // reply.
  const auto deadline = Clock::now() + kSignalLimit;
  auto place = SocketPlace::of(data_dir);
  if (!place) return std::unexpected(std::move(place.error()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bounds a connect that waits for room in the service's queue.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  if (fd) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!fd || ::connect(fd.get(), place->raw(), sizeof place->address) != 0) return fail("cannot reach Yarro Wells");
  const std::string request = setup ? "setup\n" : "open\n";
  // MSG_NOSIGNAL turns a connection the service has already closed into an error here instead of a
  // SIGPIPE that would end the command.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return fail("cannot open the panel");
  auto reply = read_line(fd.get(), 4, deadline);
  if (!reply || *reply != "1") return fail("cannot open the panel");
  return {};
}

}  // namespace yw::daemon::host
