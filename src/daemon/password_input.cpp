#include "daemon/password_input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/text.hpp"

namespace yw::daemon {

namespace {

constexpr std::string_view kNoTerminal =
    "no terminal to type the password into; run this in a terminal, or pipe it in with `--stdin`";

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where a signal handler finds the settings to put back while echo is off.
volatile sig_atomic_t hidden_tty = -1;
termios hidden_saved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number) {
  if (hidden_tty >= 0) ::tcsetattr(hidden_tty, TCSANOW, &hidden_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);  // delivered once this handler returns: the process ends as it would have
}

// Echo off for one scope. Ctrl-C or a stop request at the prompt ends the process, so the
// signals that end it put the terminal back first; every other way out goes through the
// destructor.
class EchoOff final {
 public:
  static std::optional<EchoOff> begin(int tty) {
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) return std::nullopt;
    return std::optional<EchoOff>(std::in_place, tty, saved);
  }
  EchoOff(int tty, const termios& saved) : tty_(tty), saved_(saved) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(tty_, TCSANOW, &saved_);
    hidden_tty = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  bool hide() {
    hidden_saved = saved_;
    hidden_tty = tty_;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    active_ = true;
    termios hidden = saved_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    // TCSANOW: a line typed ahead of the prompt must not be thrown away.
    return ::tcsetattr(tty_, TCSANOW, &hidden) == 0;
  }

 private:
  int tty_;
  termios saved_;
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

// One line typed without echo; the terminal's settings are restored before returning.
std::optional<std::string> read_hidden_line(int tty, std::string_view prompt) {
  auto echo_off = EchoOff::begin(tty);
  if (!echo_off) return std::nullopt;
  // Echo goes off before the prompt shows, so nothing typed in answer to it is ever echoed.
  if (!echo_off->hide()) return std::nullopt;
  if (!write_all(tty, prompt)) return std::nullopt;
  std::string line;
  bool ok = true;
  for (;;) {
    char c;
    ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  echo_off.reset();
  if (!ok) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

Result<std::string> password_from_input(std::string text) {
  if (!yw::text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Result<std::string> read_password_from(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return password_from_input(std::move(text));
}

Result<std::string> prompt_new_password() {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return fail(std::string(kNoTerminal));
  auto first = read_hidden_line(tty, "New panel password: ");
  auto second = first ? read_hidden_line(tty, "Repeat: ") : std::nullopt;
  ::close(tty);
  if (!first || !second) return fail(std::string(kNoTerminal));
  if (*first != *second) return fail("passwords do not match");
  if (!yw::text::is_valid_utf8(*first)) return fail("stream did not contain valid UTF-8");
  return std::move(*first);
}

}  // namespace yw::daemon
