#include "platform/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "platform/linux/inherited.hpp"
#include "platform/open_files.hpp"

extern char** environ;

namespace yw::platform {

Result<pid_t> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args, bool reap) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // What it starts lives on after us: with our listening socket it would keep the next start
  // from the port.
  internal::keep_only_standard_streams(files);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);  // SIGPIPE is ignored here, not in the child

  std::string name = program.string();
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = name.find('/') == std::string::npos
                         ? ::posix_spawnp(&pid, name.c_str(), &files, &attributes, argv.data(), environ)
                         : ::posix_spawn(&pid, name.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return fail("cannot start " + name, Error(std::strerror(failed)));
  if (auto open_files = child_open_files_limit()) (void)::prlimit(pid, RLIMIT_NOFILE, &*open_files, nullptr);
  if (reap) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return pid;
}

}  // namespace yw::platform
