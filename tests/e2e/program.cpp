/*
 * Forks and executes a program, feeds it input and gathers what it prints until it ends or its
 * time limit passes. Pipes, the optional pseudo-terminal, arguments and environment are all
 * prepared before the fork, so the child only connects descriptors and executes. The parent writes
 * the input, closes that pipe to signal end of input, then alternates between draining output,
 * typing the scripted terminal steps and checking for exit. The exit status and the terminal's
 * echo setting are read last.
 */
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace yw::e2e {

namespace {

// Call it straight after the system call: the message takes its reason from errno. In a chain of
// && the first failure ends the chain, so errno is that call's.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads what is there; false once the other end is closed.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  // Nothing to read yet is not the end, so the descriptor stays in the poll set.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;  // a terminal whose other side is gone reports EIO
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

Ran set_password(const std::filesystem::path& data, std::string input) {
  Launch launch;
  launch.args = {"set-password", "--stdin"};
  launch.env = {{"YARRO_WELLS_HOME", data.string()}};
  launch.input = std::move(input);
  return run(launch);
}

Ran run(const Launch& launch) {
  int in[2], out[2], err[2];
  // Close-on-exec matters here: a program that inherited the write end of its own input pipe would
  // never see end of input.
  must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  int master = -1;
  std::string slave_name;
  if (launch.terminal || launch.stderr_on_terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    must(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "pty");
    slave_name = ::ptsname(master);
  }
  // Held open here as well, so the terminal's settings can be read after the program ends.
  int held_slave = master >= 0 ? ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  must(master < 0 || held_slave >= 0, "pty slave");
  std::vector<std::string> env_text;
  if (!launch.env.contains("PATH")) env_text.push_back("PATH=/usr/bin:/bin");
  env_text.emplace_back(kNoPortMapping);
  for (const auto& [name, value] : launch.env)
    if (value) env_text.push_back(name + "=" + *value);
  // These point into the strings' own storage, so env_text and args must not change from here
  // until execve.
  std::vector<char*> envp, argv;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launch.program.empty() ? std::string(YW_EXECUTABLE) : launch.program;
  argv.push_back(program.data());
  std::vector<std::string> args = launch.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    ::setsid();  // no controlling terminal unless we open one below
    if (master >= 0) {
      int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) ::_exit(125);
      if (launch.stderr_on_terminal) ::dup2(slave, 2);
    }
    // Exit codes tell a failed setup apart: 125 for the terminal, 126 for the working folder, 127
    // for execve.
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // With standard error on the terminal nobody writes to this pipe, so it reaches its end early
    // and ran.err stays empty.
    if (!launch.stderr_on_terminal) ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], launch.input.data(), launch.input.size());
  ::close(in[1]);

  Ran ran;
  bool out_open = true, err_open = true, tty_open = master >= 0;
  std::size_t step = 0, seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + launch.limit;
  int wait_status = 0;
  bool exited = false;
  while (out_open || err_open || tty_open) {
    // The held slave keeps the terminal open: once the program is gone, take what is left.
    if (exited && !out_open && !err_open) {
      pollfd last{master, POLLIN, 0};
      while (tty_open && ::poll(&last, 1, 0) > 0 && (last.revents & POLLIN)) tty_open = drain(master, ran.terminal);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {master, POLLIN, 0}};
    // poll skips negative descriptors and reports no events for them, so closed streams drop out.
    fds[0].fd = out_open ? out[0] : -1;
    fds[1].fd = err_open ? err[0] : -1;
    fds[2].fd = tty_open ? master : -1;
    ::poll(fds, 3, 50);
    if (fds[0].revents) out_open = drain(out[0], ran.out);
    if (fds[1].revents) err_open = drain(err[0], ran.err);
    if (fds[2].revents) tty_open = drain(master, ran.terminal);
    if (step < launch.steps.size()) {
      std::size_t at = ran.terminal.find(launch.steps[step].wait_for, seen);
      if (at != std::string::npos) {
        // The next search starts after this match: a 10-character prompt found at 0 sets seen to
        // 10, so an identical second prompt must really appear again.
        seen = at + launch.steps[step].wait_for.size();
        (void)!::write(master, launch.steps[step].type.data(), launch.steps[step].type.size());
        ++step;
      }
    }
    if (!exited && ::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
  }
  // Reaps a program that was killed at the limit or closed its output before its exit was noticed.
  if (!exited) ::waitpid(pid, &wait_status, 0);
  ::close(out[0]);
  ::close(err[0]);
  if (held_slave >= 0) {
    termios settings{};
    ran.echo_after = ::tcgetattr(held_slave, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    ::close(held_slave);
  }
  if (master >= 0) ::close(master);
  // Exit code 3 gives status 3; death by SIGKILL gives -1 with signalled set.
  ran.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  ran.signalled = WIFSIGNALED(wait_status);
  return ran;
}

}  // namespace yw::e2e
