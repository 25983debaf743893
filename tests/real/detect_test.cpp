// Finding each installed program as a user's PATH shows it, and reading its version.
#include <gtest/gtest.h>

#include "agent/detect.hpp"
#include "harness.hpp"

namespace yw::real {
namespace {

TEST(RealDetection, FindsEachProgramAndItsPinnedVersion) {
  struct Case {
    Program program;
    std::string_view version;  // as pinned in scripts/setup
  };
  const Case cases[] = {{Program::kClaude, "2.1.349"},
                        {Program::kCodex, "0.177.3"},
                        {Program::kQwen, "0.24.4"},
                        {Program::kGemini, "0.72.0"}};
  Folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(program_name(c.program));
    const fs::path installed = program_path(c.program);
    ASSERT_FALSE(installed.empty()) << "run scripts/setup";
    platform::Environment env{{"PATH", std::string(YW_AGENT_PROGRAMS) + ":/usr/bin:/bin"},
                              {"HOME", folder.path().string()}};
    auto found = agent::detect::find_cli(program_name(c.program), std::nullopt, env);
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::canonical(*found), installed);
    auto version = agent::detect::cli_version(*found, env);
    ASSERT_TRUE(version);
    EXPECT_NE(version->find(c.version), std::string::npos) << *version;
  }
}

}  // namespace
}  // namespace yw::real
