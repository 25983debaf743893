// desktop_session_test_support.hpp: the session of a test's desktop, all of its own: a home
// with its XDG folders, a runtime folder, the test's X display and a session bus started in
// them. The accessibility bus that the session bus starts puts its socket in the runtime
// folder (in ~/.cache without one), and GTK and dconf put theirs there too, so no two test
// desktops, nor the user's own, share one. Test code only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bus_test_support.hpp"

extern char** environ;

namespace yw::platform::testing {

class TestDesktopSession {
 public:
  // In folders under `root`, on the X display `display`.
  TestDesktopSession(const std::filesystem::path& root, const std::string& display) : home_(root / "home") {
    const std::filesystem::path runtime = root / "run";
    std::error_code ignored;
    for (const char* folder : {".cache", ".config", ".local/share", ".local/state"})
      std::filesystem::create_directories(home_ / folder, ignored);
    std::filesystem::create_directories(runtime, ignored);
    ::chmod(runtime.c_str(), 0700);  // a runtime folder is its owner's alone
    set_ = {{"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_STATE_HOME", (home_ / ".local/state").string()},
            {"DISPLAY", display}};
    bus_.emplace(environment());
    if (up()) set_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  ~TestDesktopSession() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  TestDesktopSession(const TestDesktopSession&) = delete;
  TestDesktopSession& operator=(const TestDesktopSession&) = delete;

  bool up() const { return !bus_->address().empty(); }
  const std::filesystem::path& home() const { return home_; }

  // The test's environment with the session's in place of the user's.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!ours(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
    }
    for (const auto& [name, value] : set_) out.push_back(name + "=" + value);
    return out;
  }
  // `argv` run in the session, through env.
  std::vector<std::string> command(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"/usr/bin/env"};
    for (const char* name : kLeftOut) out.insert(out.end(), {"-u", name});
    for (const auto& [name, value] : set_) out.push_back(name + "=" + value);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Puts the test's own process in the session until the session ends, for a test that
  // reads the desktop itself and starts its programs with its own environment.
  void enter() {
    const auto save = [this](const std::string& name) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    };
    for (const char* name : kLeftOut) {
      save(name);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set_) {
      save(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  // What would lead to the user's own desktop: their accessibility bus, a Wayland session, a
  // session manager; and the switch that turns GTK's accessibility off.
  static constexpr std::array<const char*, 5> kLeftOut = {"AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "SESSION_MANAGER",
                                                          "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS"};
  bool ours(std::string_view name) const {
    for (const char* n : kLeftOut)
      if (name == n) return true;
    for (const auto& [n, value] : set_)
      if (name == n) return true;
    return false;
  }

  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> set_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<TestSessionBus> bus_;
};

}  // namespace yw::platform::testing
