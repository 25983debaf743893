/*
 * Checks the configuration code against real files in temporary folders and a store held in
 * memory. Several tests run a table of named cases, where SCOPED_TRACE adds the case name to a
 * failure. The start-up tests look at three things together: the returned record, the bytes left
 * on disk and the setting left in the store. Folder listings show whether a temporary file was
 * left behind. The parsing tests need neither folder nor store and go through Config::from_toml.
 */
#include "core/test_support.hpp"
#include "daemon/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace yw::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out by hand instead of built with to_toml, so a changed default, key order or header
// makes a test fail. The keys `routine_max_mode`, `default_cwd` and `computer_tools_refuse_extra`
// are missing because they are unset or empty by default.
const std::string kDefaultText =
    "# yarro-wells daemon configuration\n"
    "# Restart the daemon after editing (sign out and in, or run yarro-wells uninstall then install).\n"
    "\n"
    "listen = \"127.0.0.1:7878\"\n"
    "allowed_hosts = []\n"
    "trust_proxy_headers = true\n"
    "session_days = 30\n"
    "idle_agent_minutes = 60\n"
    "default_mode = \"auto\"\n"
    "short_names_model = true\n"
    "push_gateway_url = \"https://push.yarrowells.app\"\n"
    "ios_invite_url = \"\"\n"
    "auto_update = true\n"
    "update_url = \"https://updates.yarrowells.app/download/latest.json\"\n"
    "update_key = \"\"\n"
    "computer_tools = true\n"
    "\n"
    "[providers.claude.env]\n"
    "\n"
    "[providers.codex.env]\n";

// A temporary folder for one config file.
class TempDir final : public yw::testing::TempDir {
 public:
  // Gives only the path; nothing exists there until a test or the code under test creates it.
  fs::path file() const { return path() / "config.toml"; }
  // The order of directory_iterator is unspecified, so the tests compare the result only with an
  // empty list or a single name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
    return out;
  }
};

// Binary mode keeps the bytes as given, which the byte-order mark and Latin-1 cases rely on. The
// stream is a temporary, so the file is flushed and closed when the statement ends.
void write(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
// A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& file) {
  std::ostringstream out;
  out << std::ifstream(file, std::ios::binary).rdbuf();
  return out.str();
}

// Keeps settings in a map that tests fill and inspect directly. The two failure flags make reads
// or writes of settings fail, and the counter shows whether the question about agents and devices
// was asked at all.
class FakeStore final : public SettingsStore {
 public:
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> settings;
  bool rows = false;
  bool fail_reads = false;
  bool fail_writes = false;
  int row_queries = 0;

  Result<std::optional<std::string>> get_setting(std::string_view key) override {
    if (fail_reads) return fail("database is locked");
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  }
  Result<void> set_setting(std::string_view key, std::string_view value) override {
    if (fail_writes) return fail("disk I/O error");
    settings[std::string(key)] = std::string(value);
    return {};
  }
  Result<bool> has_agents_or_devices() override {
    ++row_queries;
    return rows;
  }
};

// Two starts on one folder and store: the first finds neither file nor setting and creates both,
// the second must read the same record and leave the text as it was.
TEST(ConfigFile, FreshStoreWritesTheDefaultTextAndReadsItBack) {
  TempDir dir;
  FakeStore store;
  auto first = load_or_init(dir.file(), store);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(read(dir.file()), kDefaultText);
  EXPECT_EQ(*first, Config{});
  EXPECT_EQ(store.settings[std::string(kDefaultModeMigrated)], "true");
  // Ties the hand-written text to the writer, so the two cannot drift apart unnoticed.
  EXPECT_EQ(std::string(kFileHeader) + "\n" + Config{}.to_toml(), kDefaultText);

  auto second = load_or_init(dir.file(), store);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read(dir.file()), kDefaultText);
}

// Sets the values that the default text leaves out, then checks both the exact layout and that
// reading gives back an equal record.
TEST(ConfigFile, WriterEmitsSetValuesInOrderAndTheyReadBack) {
  Config c;
  c.routine_max_mode = AccessMode::kAsk;
  // A backslash, quotes and a newline all need escaping in a TOML string. The layout check below
  // stops at `default_cwd = `, so it is the read-back that proves the escaping.
  c.default_cwd = "C:\\work \"q\"\n";
  c.computer_tools_refuse_extra = {"rm -rf"};
  c.providers.claude.binary = "/opt/claude";
  // A bare `with.dot` would be read as a nested key, so the writer has to quote it.
  c.providers.codex.env = {{"OPENAI_API_KEY", "k"}, {"with.dot", "v"}};
  // The second entry has no name, and the expected text has no `name` line for it, while its empty
  // `args` and `env` are still written.
  c.providers.acp = {{.id = "gem", .name = "Gem", .command = "gem", .args = {"--acp"}, .env = {{"A", "1"}}},
                     {.id = "two", .name = {}, .command = "two", .args = {}, .env = {}}};
  std::string text = c.to_toml();
  EXPECT_THAT(text, HasSubstr("default_mode = \"auto\"\nroutine_max_mode = \"ask\"\ndefault_cwd = "));
  EXPECT_THAT(text, HasSubstr("computer_tools = true\ncomputer_tools_refuse_extra = [\"rm -rf\"]\n\n"
                              "[providers.claude]\nbinary = \"/opt/claude\"\n\n[providers.claude.env]\n\n"
                              "[providers.codex.env]\nOPENAI_API_KEY = \"k\"\n\"with.dot\" = \"v\"\n\n"
                              "[[providers.acp]]\nid = \"gem\"\nname = \"Gem\"\ncommand = \"gem\"\n"
                              "args = [\"--acp\"]\n\n[providers.acp.env]\nA = \"1\"\n\n"
                              "[[providers.acp]]\nid = \"two\"\ncommand = \"two\"\nargs = []\n\n"
                              "[providers.acp.env]\n"));
  auto back = Config::from_toml(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigFile, ReadsStrictlyWithTheReadersMessages) {
  // The same order as the field table in config.cpp; a new key has to be added here too.
  const std::string all_keys =
      "expected one of `listen`, `allowed_hosts`, `trust_proxy_headers`, `session_days`, `idle_agent_minutes`, "
      "`default_mode`, `routine_max_mode`, `default_cwd`, `short_names_model`, `push_gateway_url`, "
      "`ios_invite_url`, `auto_update`, `update_url`, `update_key`, `computer_tools`, "
      "`computer_tools_refuse_extra`, `providers`";
  // One text with either a check on the record or a piece of the expected message; `error` is
  // looked at only when `want` is null.
  struct Case {
    std::string_view name;
    std::string text;
    std::function<bool(const Config&)> want;  // null: the text must be refused
    std::string error = {};
  };
  const Case cases[] = {
      {"empty file", "", [](const Config& c) { return c == Config{}; }},
      {"capital L", "Listen = \"x\"", nullptr, "unknown field `Listen`, " + all_keys},
      {"misspelled", "listn = \"x\"", nullptr, "unknown field `listn`, " + all_keys},
      {"u32 max", "session_days = 4294967295", [](const Config& c) { return c.session_days == 4294967295u; }},
      {"u32 overflow", "session_days = 4294967296", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {"negative days", "session_days = -1", nullptr, "invalid value: integer `-1`, expected u32"},
      {"negative minutes", "idle_agent_minutes = -1", nullptr, "invalid value: integer `-1`, expected u64"},
      {"float days", "session_days = 30.0", nullptr, "invalid type: floating point `30.0`, expected u32"},
      {"string bool", "trust_proxy_headers = \"yes\"", nullptr, "invalid type: string \"yes\", expected a boolean"},
      {"control characters in a found string", "trust_proxy_headers = \"\\u0085\\u0001\\t\"", nullptr,
       "invalid type: string \"\\u{85}\\u{1}\\t\", expected a boolean"},
      {"number text", "listen = 7878", nullptr, "invalid type: integer `7878`, expected a string"},
      {"list of numbers", "allowed_hosts = [1]", nullptr, "invalid type: integer `1`, expected a string"},
      {"capital mode", "default_mode = \"Full\"", nullptr,
       "unknown variant `Full`, expected one of `read_only`, `ask`, `auto`, `full`"},
      {"mode as text", "default_mode = \"auto\"", [](const Config& c) { return c.default_mode == AccessMode::kAuto; }},
      {"mode as table", "default_mode = { ask = {} }",
       [](const Config& c) { return c.default_mode == AccessMode::kAsk; }},
      {"mode as empty table", "default_mode = {}", nullptr, "wanted exactly 1 element"},
      {"mode as integer", "default_mode = 2", nullptr, "wanted string or table"},
      {"routine mode", "routine_max_mode = \"full\"",
       [](const Config& c) { return c.routine_max_mode == AccessMode::kFull; }},
      {"routine mode absent", "listen = \"[::1]:1\"",
       [](const Config& c) { return !c.routine_max_mode && c.listen == "[::1]:1"; }},
      {"empty hosts", "allowed_hosts = []\n", [](const Config& c) { return c.allowed_hosts.empty(); }},
      {"one host unchanged", "allowed_hosts = [\" Example.COM \"]",
       [](const Config& c) { return c.allowed_hosts == std::vector<std::string>{" Example.COM "}; }},
      {"duplicate key", "listen = \"a\"\nlisten = \"b\"\n", nullptr, "TOML parse error at line 2"},
      {"syntax error", "listen = \n", nullptr, "TOML parse error at line 1"},
      {"position of a bad value", "listen = \"a\"\n\nsession_days = -1\n", nullptr,
       "TOML parse error at line 3, column 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Config::from_toml(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(c.want(*got));
    } else {
      ASSERT_FALSE(got);
      // Syntax errors and refused values must both start with a position, since parse sends both
      // through the same describe call.
      EXPECT_THAT(got.error().message(), StartsWith("TOML parse error at line "));
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// Pins the whole message. Column 16 is the minus sign: `session_days = ` takes up 15 columns, and
// the caret stands below the start of the value.
TEST(ConfigFile, RefusalShowsTheLineWithACaret) {
  auto got = Config::from_toml("listen = \"a\"\n\nsession_days = -1\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "TOML parse error at line 3, column 16\n"
            "  |\n"
            "3 | session_days = -1\n"
            "  |                ^\n"
            "invalid value: integer `-1`, expected u32");
}

// Unlike load_or_init, Config::load must leave the folder empty when the file is missing. When the
// file is there but unusable, the outer message names the path and the cause holds the detail.
TEST(ConfigFile, LoadNeverWritesAndNamesThePathInErrors) {
  TempDir dir;
  auto missing = Config::load(dir.file());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  EXPECT_TRUE(dir.names().empty());

  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    std::string message;
    std::string cause;
  };
  // The three cases fail at different steps. The byte 0xE9 is read but is not valid UTF-8 before a
  // quote. A folder can be opened for reading, and it is the read that fails. The last text is
  // valid TOML with a wrong kind of value, so its message starts with "invalid " instead of
  // "cannot read ".
  const Case cases[] = {
      {"latin-1 text", [](const fs::path& f) { write(f, "listen = \"caf\xe9\"\n"); }, "cannot read ",
       "stream did not contain valid UTF-8"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "cannot read ", "Is a directory"},
      {"bad value", [](const fs::path& f) { write(f, "session_days = \"x\"\n"); }, "invalid ",
       "TOML parse error at line 1, column 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because one case puts a folder where the others put a file.
    TempDir here;
    c.make(here.file());
    auto got = Config::load(here.file());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message + here.file().string());
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_THAT(got.error().cause()->message(), HasSubstr(c.cause));
  }
}

// Runs one start for each mix of stored setting, recorded rows and file. The mode becomes full
// only when the setting is absent, rows exist and the file has no top-level `default_mode`.
TEST(ConfigFile, DefaultModeIsPinnedOnceForExistingInstallations) {
  struct Case {
    std::string_view name;
    std::optional<std::string> setting;  // default_mode.migrated before
    bool rows;                           // agents or devices recorded
    std::optional<std::string> file;     // config.toml before
    std::string file_after;              // empty: the default text with `mode_after`
    AccessMode mode_after;
  };
  // Serves as a file without a mode and as the ending that the later check looks for; its port
  // differs from the default, so a value really read from the file can be told from the default.
  const std::string listen_only = "listen = \"127.0.0.1:9000\"\n";
  // In the byte-order mark case the literal is split after `\xBF`, because the `d` of
  // `default_mode` is a hex digit and would otherwise be taken into the escape.
  const Case cases[] = {
      {"fresh store, no file", {}, false, {}, "", AccessMode::kAuto},
      {"paired device, no file", {}, true, {}, "", AccessMode::kFull},
      {"agent, file without mode", {}, true, listen_only, "default_mode = \"full\"\n" + listen_only, AccessMode::kFull},
      {"step done, even as false", "false", true, listen_only, listen_only, AccessMode::kAuto},
      {"existing with ask", {}, true, "default_mode = \"ask\"\n", "default_mode = \"ask\"\n", AccessMode::kAsk},
      {"nested mode key is not top level", {}, true, "[providers.claude.env]\ndefault_mode = \"x\"\n",
       "default_mode = \"full\"\n[providers.claude.env]\ndefault_mode = \"x\"\n", AccessMode::kFull},
      {"fresh store keeps a file as it is", {}, false, listen_only, listen_only, AccessMode::kAuto},
      {"byte-order mark stays first", {}, true, "\xEF\xBB\xBF" + listen_only,
       "\xEF\xBB\xBF" "default_mode = \"full\"\n" + listen_only, AccessMode::kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeStore store;
    store.rows = c.rows;
    // Left unset, the key is absent from the map, which is what a store that has not done the step
    // returns.
    if (c.setting) store.settings[std::string(kDefaultModeMigrated)] = *c.setting;
    if (c.file) write(dir.file(), *c.file);
    auto got = load_or_init(dir.file(), store);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->default_mode, c.mode_after);
    std::string want_file = c.file_after;
    // An empty `file_after` means there was no file before, so the whole default text is expected,
    // with the mode of this case in it.
    if (want_file.empty()) {
      Config written;
      written.default_mode = c.mode_after;
      want_file = std::string(kFileHeader) + "\n" + written.to_toml();
    }
    EXPECT_EQ(read(dir.file()), want_file);
    // A setting that was there keeps its value, so "false" stays "false"; an absent one becomes
    // "true", even when nothing was pinned.
    EXPECT_EQ(store.settings[std::string(kDefaultModeMigrated)], c.setting.value_or("true"));
    // Once the setting exists, the store must not be asked about rows.
    EXPECT_EQ(store.row_queries, c.setting ? 0 : 1);
    // True for each case whose file started with or consisted of the listen line. It shows that
    // the added line did not disturb the user's own value.
    if (c.file && c.file->ends_with(listen_only)) {
      EXPECT_EQ(got->listen, "127.0.0.1:9000");
      // The next start reads what this one wrote.
      auto again = Config::load(dir.file());
      ASSERT_TRUE(again) << again.error().full();
      EXPECT_EQ(again->default_mode, c.mode_after);
    }
    // Any other name here would be a temporary file left behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"config.toml"});
  }
}

// In each block the start fails before the setting is stored, so the next start can try the step
// again.
TEST(ConfigFile, FailuresLeaveTheStepForTheNextStart) {
  {
    SCOPED_TRACE("store read fails before the file is looked at");
    TempDir dir;
    FakeStore store;
    // The setting is the first thing load_or_init reads, so the failure comes before any file is
    // created.
    store.fail_reads = true;
    auto got = load_or_init(dir.file(), store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "database is locked");
    EXPECT_TRUE(dir.names().empty());
  }
  {
    SCOPED_TRACE("folder cannot be written");
    TempDir dir;
    FakeStore store;
    // The parent folder does not exist. Opening the file for reading gives ENOENT, which counts as
    // no file, so the code goes on to write the defaults and fails there. That is why the message
    // says "cannot write".
    fs::path file = dir.path() / "missing" / "config.toml";
    auto got = load_or_init(file, store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cannot write " + file.string());
    EXPECT_TRUE(store.settings.empty());
    EXPECT_TRUE(dir.names().empty());
  }
  {
    SCOPED_TRACE("invalid file: nothing stored");
    TempDir dir;
    FakeStore store;
    // An unknown key is enough to refuse the file.
    write(dir.file(), "nope = 1\n");
    auto got = load_or_init(dir.file(), store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid " + dir.file().string());
    EXPECT_TRUE(store.settings.empty());
  }
}

// Covers both ends of write_config_file: a replacement that works, and a rename that fails and
// must take its temporary file with it.
TEST(ConfigFile, WriteReplacesWholeAndCleansUpAfterAFailedRename) {
  TempDir dir;
  write(dir.file(), "old");
  ASSERT_TRUE(write_config_file(dir.file(), "new text\n"));
  EXPECT_EQ(read(dir.file()), "new text\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.toml"});
  // The rename brings in the new file's own mode, 0600, whatever mode the old file had.
  EXPECT_EQ(fs::status(dir.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A non-empty folder in the target's place makes the rename fail after the temporary exists.
  TempDir blocked;
  fs::create_directory(blocked.file());
  write(blocked.file() / "keep", "x");
  auto got = write_config_file(blocked.file(), "text");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot write " + blocked.file().string());
  // The one name left is the blocking folder itself.
  EXPECT_EQ(blocked.names(), std::vector<std::string>{"config.toml"});
}

// Brackets are handled first: "[::1]junk" ends at the bracket whatever follows. In "[::1" no
// bracket closes, the last colon is at index 2 and "1" is all digits, so the first two characters
// remain.
TEST(ConfigFile, HostWithoutPort) {
  struct Case {
    std::string_view value, want;
  };
  const Case cases[] = {
      {"localhost:7878", "localhost"}, {"localhost:", "localhost"}, {"localhost:web", "localhost:web"},
      {"[::1]:7878", "[::1]"},         {"[::1]junk", "[::1]"},      {"127.0.0.1", "127.0.0.1"},
      {"[::1", "[:"},                  {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(host_without_port(c.value), c.want);
  }
}

// The providers tables, read as part of the file.
TEST(ProvidersConfig, ReadsTheTablesStrictly) {
  // As in the strict reading test, but the check gets only the providers part of the record.
  struct Case {
    std::string_view name;
    std::string text;
    std::function<bool(const ProvidersConfig&)> want;  // null: refused
    std::string error = {};
  };
  // The lambdas below hold this by reference, so it has to live as long as the cases.
  const ProvidersConfig none{};
  // An absent and an empty `[providers]` table must read the same. For an `acp` entry only `id`
  // and `command` are required, and their content is not judged here: "Bad Id" and an empty
  // command are accepted. The refused texts cover unknown keys at each level and wrong kinds of
  // value, down to single elements of `env` and `args`.
  const Case cases[] = {
      {"no providers", "listen = \"x\"\n", [&](const ProvidersConfig& p) { return p == none; }},
      {"empty table", "[providers]\n", [&](const ProvidersConfig& p) { return p == none; }},
      {"claude binary and env", "[providers.claude]\nbinary = \"\"\n[providers.claude.env]\nA = \"1\"\n",
       [](const ProvidersConfig& p) {
         // An optional equals "" only when it holds a value, so this also proves that an empty
         // `binary` is kept apart from an absent one.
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
         // "b" comes before "a" in the text, so a reader that sorted by id would fail here.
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
      // Shows that errors from inside the nested tables carry a position as well.
      EXPECT_THAT(got.error().message(), HasSubstr("TOML parse error at line "));
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace yw::config
