#include "daemon/providers_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "daemon/config.hpp"

namespace yw::config {
namespace {

using ::testing::HasSubstr;

TEST(ProvidersConfig, ReadsTheTablesStrictly) {
  struct Case {
    std::string_view name;
    std::string text;
    std::function<bool(const ProvidersConfig&)> want;  // null: refused
    std::string error = {};
  };
  const ProvidersConfig none{};
  const Case cases[] = {
      {"no providers", "listen = \"x\"\n", [&](const ProvidersConfig& p) { return p == none; }},
      {"empty table", "[providers]\n", [&](const ProvidersConfig& p) { return p == none; }},
      {"claude binary and env", "[providers.claude]\nbinary = \"\"\n[providers.claude.env]\nA = \"1\"\n",
       [](const ProvidersConfig& p) {
         return p.claude.binary == "" && p.claude.env == std::map<std::string, std::string>{{"A", "1"}} &&
                !p.codex.binary;
       }},
      {"acp with id and command only", "[[providers.acp]]\nid = \"gem\"\ncommand = \"gemini\"\n",
       [](const ProvidersConfig& p) {
         return p.acp.size() == 1 && p.acp[0].id == "gem" && p.acp[0].command == "gemini" && !p.acp[0].name &&
                p.acp[0].args.empty() && p.acp[0].env.empty();
       }},
      {"acp inline, in file order",
       "providers.acp = [{id = \"b\", command = \"x\", args = [\"1\", \"2\"]}, {id = \"a\", command = \"y\"}]\n",
       [](const ProvidersConfig& p) {
         return p.acp.size() == 2 && p.acp[0].id == "b" && p.acp[1].id == "a" &&
                p.acp[0].args == std::vector<std::string>{"1", "2"};
       }},
      {"ids are not checked while reading", "[[providers.acp]]\nid = \"Bad Id\"\ncommand = \"\"\n",
       [](const ProvidersConfig& p) { return p.acp.size() == 1 && p.acp[0].id == "Bad Id"; }},
      {"acp without command", "[[providers.acp]]\nid = \"gem\"\n", nullptr, "missing field `command`"},
      {"acp without id", "[[providers.acp]]\ncommand = \"gem\"\n", nullptr, "missing field `id`"},
      {"unknown key in claude", "[providers.claude]\npath = \"/x\"\n", nullptr,
       "unknown field `path`, expected `binary` or `env`"},
      {"unknown key in providers", "[providers.gemini]\n", nullptr,
       "unknown field `gemini`, expected one of `claude`, `codex`, `acp`"},
      {"unknown key in acp", "[[providers.acp]]\nid = \"a\"\ncommand = \"b\"\nargv = []\n", nullptr,
       "unknown field `argv`, expected one of `id`, `name`, `command`, `args`, `env`"},
      {"number for binary", "[providers.codex]\nbinary = 5\n", nullptr,
       "invalid type: integer `5`, expected a string"},
      {"string for claude", "providers.claude = \"x\"\n", nullptr, "invalid type: string \"x\", expected a table"},
      {"table for acp", "[providers.acp]\n", nullptr, "invalid type: map, expected a sequence"},
      {"number in env", "[providers.claude.env]\nA = 1\n", nullptr, "invalid type: integer `1`, expected a string"},
      {"number in args", "[[providers.acp]]\nid = \"a\"\ncommand = \"b\"\nargs = [1]\n", nullptr,
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Config::from_toml(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(c.want(got->providers));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr("TOML parse error at line "));
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(ProvidersConfig, StartUpCheckKeepsValidIdsOnce) {
  ProvidersConfig p;
  for (const std::string& id : std::vector<std::string>{"gem", "Gem", std::string(41, 'a'), std::string(40, 'a'), "codex", "claude", "gem",
                         "", "x_y-1", "a.b"})
    p.acp.push_back({.id = id, .name = {}, .command = "c", .args = {}, .env = {}});
  EXPECT_EQ(checked_acp_ids(p), (std::vector<std::string>{"gem", std::string(40, 'a'), "x_y-1"}));
}

}  // namespace
}  // namespace yw::config
