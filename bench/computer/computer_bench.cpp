// computer_bench: elements described per second by `snapshot` against a plain AT-SPI walk
// (pyatspi, walk.py) of the same GTK window with 3,000 labels, in the same run, on a desktop
// of its own (Xvfb, a session with its own home and session bus, openbox). Goal: at least
// 0.8 times the walk's rate.
// Best of five runs each. Exits 1 when the figure misses its goal.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/test_child.hpp"
#include "daemon/computer/tools.hpp"
#include "platform/desktop_session_test_support.hpp"
#include "platform/windows.hpp"

// Read by start() at the moment of each call, so a child gets whatever environment the bench has
// by then.
extern char** environ;
using namespace yw;
using namespace yw::daemon::computer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the child's pid, or -1 when it could not be started. The child reads from /dev/null and
// its stderr is dropped; stdout goes to out when one is given and is otherwise inherited. argv is
// taken by value because the spawn call wants mutable pointers, which stay valid until it returns.
pid_t start(std::vector<std::string> argv, int out = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The call returns an error number, and pid is unspecified after a failure, so it is set back to
  // -1 for stop() to recognise.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}
void stop(pid_t pid) {
  // Passing -1 to kill would signal every process the user may signal, and 0 the bench's own
  // group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or an
// error ends the line early, possibly empty.
std::string first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}
// A file that is missing gives an empty string, so a caller can poll before the program has
// created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Checks at once, then every 50 ms, for about 30 seconds (600 * 50 ms) plus the time the checks
// take.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main() {
  yw::testing::TempDir dir;
  // The X server, telling its display on a pipe, and a session of the desktop's own in which
  // the bench and the programs it starts run.
  int x_pipe[2];
  if (::pipe(x_pipe) != 0) return 2;
  // The server writes its display number to descriptor 1, here the pipe: "99" becomes ":99". The
  // parent closes its write end afterwards, otherwise a server that dies silently would leave
  // first_line() blocked.
  const pid_t x = start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, x_pipe[1]);
  ::close(x_pipe[1]);
  const std::string display = ":" + first_line(x_pipe[0]);
  // Held in an optional so that it can be ended by hand before the X server is stopped.
  std::optional<platform::testing::TestDesktopSession> session(std::in_place, dir.path(), display);
  if (!session->up()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    stop(x);
    return 2;
  }
  // Has to come before the window manager and the app are started, as they inherit the environment
  // from here.
  session->enter();
  const pid_t wm = start({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(500ms);
  const std::string log = (dir.path() / "app.log").string();
  const pid_t app = start({"/usr/bin/python3", YW_COMPUTER_TESTDATA "/gtk_app.py", log, "Bench", "3000"});
  // Stays 2 until both rates are known, so 1 means only a missed goal.
  int rc = 2;
  // The window is looked for only after the app has logged "ready", and each wait has its own 30
  // seconds.
  if (wait_for([&] { return read_file(log).find("ready") != std::string::npos; }) &&
      wait_for([] { return platform::active_window().has_value(); })) {
    auto uia = start_desktop_uia();
    if (!uia) {
      std::fprintf(stderr, "%s\n", uia.error().full().c_str());
    } else {
      ComputerTools tools(std::move(*uia), config::Config{});
      // The snapshot's own collection and writing, without the consent request.
      Result<AppInfo> found = tools.resolve_app(std::to_string(app));
      Result<ChosenWindow> window = found ? tools.resolve_window(*found, std::nullopt) : Result<ChosenWindow>(fail("no app"));
      if (!window) {
        std::fprintf(stderr, "%s\n", window.error().full().c_str());
      } else {
        // The element cap lies well above the 3,000 labels, so that it does not cut the tree short
        // and flatter the time.
        const TreeLimits limits{.visible_in = std::nullopt, .budget = 60s, .element_cap = 20'000, .depth_cap = 90};
        double best = 1e9;
        std::size_t elements = 0;
        for (int run = 0; run < 5; ++run) {
          const auto begun = Clock::now();
          Outline outline = tools.collect_outline(window->target, limits);
          // Writing the text is timed along with collecting the tree.
          OutlineWriter writer(tools.uia(), tools.index(), 3000);
          if (outline.root) writer.write_node(*outline.root, 0, "");
          best = std::min(best, std::chrono::duration<double>(Clock::now() - begun).count());
          elements = outline.visited;
        }
        int walk_pipe[2];
        if (::pipe(walk_pipe) != 0) return 2;
        // Started after the snapshot runs are over, so the two do not compete for the app.
        const pid_t walker = start({"/usr/bin/python3", YW_BENCH_WALK, std::to_string(app), "5"}, walk_pipe[1]);
        ::close(walk_pipe[1]);
        const std::string walked = first_line(walk_pipe[0]);
        ::waitpid(walker, nullptr, 0);
        std::size_t walk_elements = 0;
        double walk_seconds = 0;
        // Expects a count and seconds: "3000 0.6" is 5,000 a second. Empty or partial output, or
        // zero seconds, goes to the error branch, which keeps the division valid.
        if (std::sscanf(walked.c_str(), "%zu %lf", &walk_elements, &walk_seconds) == 2 && walk_seconds > 0) {
          const double ours = static_cast<double>(elements) / best;
          const double theirs = static_cast<double>(walk_elements) / walk_seconds;
          std::printf("snapshot: %zu elements in %.3f s (%.0f a second)\n", elements, best, ours);
          std::printf("pyatspi walk: %zu elements in %.3f s (%.0f a second)\n", walk_elements, walk_seconds, theirs);
          std::printf("ratio: %.2fx (goal: at least 0.8x)\n", ours / theirs);
          // Compares rates, not times, since the two sides may count different numbers of
          // elements. 6,000 against 5,000 a second is 1.2 and exits 0.
          rc = ours / theirs >= 0.8 ? 0 : 1;
        } else {
          std::fprintf(stderr, "the walk gave no figure: %s\n", walked.c_str());
        }
      }
    }
  } else {
    std::fprintf(stderr, "the desktop did not start\n");
  }
  // Takes things down in reverse order of their start: the programs first, then the session, and
  // last the X server they draw on.
  stop(app);
  stop(wm);
  session.reset();
  stop(x);
  return rc;
}
