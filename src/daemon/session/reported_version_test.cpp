// Every place that tells someone which version runs tells the one release version.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/temp_dir.hpp"
#include "core/version.hpp"
#include "daemon/cli.hpp"
#include "daemon/computer/mcp.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "daemon/update/updater.hpp"
#include "json/value.hpp"
#include "protocol/server_info.hpp"
#include "store/store.hpp"

namespace yw::daemon {
namespace {

// Each case asks one place for its version and gives back plain text, so the places compare alike.
// The updater's is the default `current` of options given only a store.
TEST(ReportedVersion, EveryPlaceReportsTheReleaseVersion) {
  yw::testing::TempDir dir;
  auto store = store::Store::open(dir / "yarro-wells.db");
  // Must stop the test here: the store is dereferenced just below and again in the updater's case.
  ASSERT_TRUE(store) << store.error().full();
  auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = *store, .hub = Hub()});
  struct Case {
    const char* place;
    std::function<std::string()> reported;
  } cases[] = {
      {"the command line's version line",
       [] {
         const std::string args[] = {"--version"};
         auto got = cli::parse(args);
         const auto* stop = std::get_if<cli::Stop>(&got);
         const std::string line = stop ? stop->out : "no version line";
         const std::string before = "yarro-wells ";
         // A line of another shape is returned whole, so the failed comparison prints what was
         // really said.
         if (!line.starts_with(before) || !line.ends_with('\n')) return line;
         // Drops the prefix and the newline: "yarro-wells 1.2.3\n" has 18 characters, and 18 - 12
         // - 1 leaves the 5 of "1.2.3".
         return line.substr(before.size(), line.size() - before.size() - 1);
       }},
      {"server.info", [&] { return session::server_info(AppState{.host_name = "box", .daemon = daemon}).version; }},
      {"the updater's running version", [&] { return update::UpdaterOptions{.store = *store}.current; }},
      {"the computer tools' server",
       [] {
         computer::McpSession session;
         // The version sits at `result.serverInfo.version`; a missing step passes null on to the
         // next, ending in the fallback text.
         auto answer = computer::handle_request(session, *json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
         const json::Value* info = answer ? answer->find("result") : nullptr;
         info = info ? info->find("serverInfo") : nullptr;
         const std::string* version = info ? info->find_string("version") : nullptr;
         return version ? *version : "no serverInfo";
       }},
  };
  // The lambdas run only here, and a mismatch does not stop the loop, so one run names each place
  // that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(c.reported(), kProgramVersion);
  }
}

}  // namespace
}  // namespace yw::daemon
