// test_support.hpp: the host tests' temporary home: a folder with HOME and the data folder
// pointed into it for the test's length, and a real store inside it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include "core/temp_dir.hpp"
#include "platform/bus_test_support.hpp"

#include "store/store.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::host::testing {

class ScopedEnv final {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A session bus of the test's own, with DBUS_SESSION_BUS_ADDRESS pointing at it.
class PrivateBus {
 public:
  PrivateBus() {
    if (!bus_.address().empty()) env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  bool up() const { return !bus_.address().empty(); }
  const std::string& address() const { return bus_.address(); }

 private:
  platform::testing::TestSessionBus bus_;
  std::optional<ScopedEnv> env_;
};

class TempHome : public ::testing::Test {
 protected:
  TempHome()
      : home_var_("HOME", (root_ / "home").string()),
        profile_var_("USERPROFILE", std::nullopt),
        data_var_("YARRO_WELLS_HOME", (root_ / "home/.yarro-wells").string()) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(data());
    auto opened = store::Store::open(data() / "yarro-wells.db");
    if (!opened) throw std::runtime_error(opened.error().full());
    store_.emplace(std::move(*opened));
  }
  ~TempHome() override { store_.reset(); }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "home/.yarro-wells"; }
  const store::Store& db() const { return *store_; }

  std::filesystem::path folder(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path);
    return path;
  }
  static void touch(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // An agent whose working folder is `cwd`: the store's agents make the known projects.
  void add_agent(std::string_view id, const std::filesystem::path& cwd) const {
    auto agent = store::testing::make_agent(id);
    agent.cwd = cwd.string();
    auto added = store_->insert_agent(agent, std::nullopt, std::nullopt, std::nullopt);
    if (!added) throw std::runtime_error(added.error().full());
  }

 private:
  yw::testing::TempDir root_;  // canonical, so expected paths compare with what canonicalisation gives
  ScopedEnv home_var_, profile_var_, data_var_;
  std::optional<store::Store> store_;
};

}  // namespace yw::daemon::host::testing
