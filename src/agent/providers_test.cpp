/*
 * Drives the provider registry with throw-away folders, a real store and fake agent programs, so
 * that detection, child environments, model lists and the watch are checked through real child
 * processes. The fixture holds what a registry needs: the folders, the store, the environment its
 * reader returns, a pool for blocking work and an io_context for coroutines. A test lays programs
 * in the folder PATH names, builds a registry from configuration tables, runs a detection or a
 * probe and reads the lists, the store or the fake agents' log. What a fake program answers is set
 * by the script in its environment, so programs and variables have to be in place before the step
 * that starts them.
 */
#include "agent/providers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/acp/catalog.hpp"
#include "agent/provider_test_support.hpp"
#include "json/record.hpp"
#include "platform/test_support.hpp"

namespace yw::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ModelInfo;
using protocol::ProviderId;
using testing::install_fake;
using testing::run_within;

// The parse result is dereferenced unchecked, so the text has to be a valid id; invalid ids under
// test go into ProviderTables as plain strings instead.
ProviderId id(std::string_view text) { return *ProviderId::parse(text); }

std::vector<std::string> texts(const std::vector<ProviderId>& ids) {
  std::vector<std::string> out;
  for (const auto& i : ids) out.emplace_back(i.text());
  return out;
}

std::vector<std::string> catalog_ids() {
  std::vector<std::string> out;
  for (const auto& entry : acp::catalog()) out.emplace_back(entry.id);
  return out;
}

// Creates the parent folder first, since an output stream does not. The temporary stream closes at
// the end of its statement, so the text is written before the mode is set; a new file normally has
// no execute bit. Enough for look-ups, which need a program to exist but not to answer.
void write_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Member order matters: dir_ comes first because the paths, the store and the environment are
// built from it, and so it is destroyed after them.
class ProvidersTest : public ::testing::Test {
 protected:
  ProvidersTest() {
    fs::create_directories(bin_);
    fs::create_directories(home_);
    // The fake agent finds its interpreter on this PATH alone.
    fs::create_symlink("/usr/bin/python3", bin_ / "python3");
  }
  // This body runs before any member is destroyed, so blocking work still on the pool ends while
  // env_, store_ and the folders exist.
  ~ProvidersTest() override { pool_.join(); }

  // The reader returns a copy of env_ as it stands at the time of the call, not as it was here. It
  // captures the fixture, so a registry must not outlive the test.
  std::unique_ptr<Providers> make(ProviderTables tables) {
    return std::make_unique<Providers>(std::move(tables), store_, pool_.get_executor(),
                                       [this] { return env_; });
  }

  platform::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  fs::path log_ = dir_.path() / "agent.log";
  store::Store store_ = *store::Store::open(dir_.path() / "yarro-wells.db");
  // Stands in for the system environment: with bin_ alone on PATH, a search does not meet agents
  // installed on the host.
  platform::Environment env_{{"PATH", bin_.string()}, {"HOME", home_.string()},
                             {"FAKE_AGENT_LOG", log_.string()}};
  asio::thread_pool pool_{2};
  // Declared last and so destroyed first: a coroutine still suspended on it, such as the watch,
  // goes with the objects it holds while the pool, the store and env_ exist.
  asio::io_context io_;
};

// Configuration can add ids but not move them: an id the catalog already has keeps its catalog
// place, and new ones follow in file order.
TEST_F(ProvidersTest, IdsAreBuiltinsThenCatalogThenValidConfiguredOnes) {
  struct Case {
    std::string_view name;
    std::vector<std::string> configured;
    std::vector<std::string> added;
  };
  // The length limit is tested from both sides: 40 characters are kept, while the 41 in the table
  // below are dropped.
  const std::string longest(40, 'a');
  const Case cases[] = {
      {"no entries", {}, {}},
      {"file order", {"zeta", "alpha"}, {"zeta", "alpha"}},
      {"invalid ids left out",
       {"Upper", std::string(41, 'a'), "claude", "codex", "", "two words", "ok-1_x", longest},
       {"ok-1_x", longest}},
      {"catalog ids and repeats once", {"gemini", "mine", "mine", "droid"}, {"mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderTables tables;
    for (const auto& text : c.configured) tables.acp.push_back({.id = text, .command = "x"});
    std::vector<std::string> want{"claude", "codex"};
    for (const auto& text : catalog_ids()) want.push_back(text);
    // In the last case the four configured entries add one id: 2 built-ins, 11 from the catalog
    // and "mine" make 14.
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(texts(make(tables)->ids()), want);
  }
  // Other tests index the list by this count: the built-ins at 0 and 1, the catalog at 2 to 12 and
  // the first configured id at 13. A change of the catalog has to move those numbers too.
  EXPECT_EQ(catalog_ids().size(), 11u);
}

// Name and arguments fall back differently. An entry without a name takes the catalog's, but an
// entry without arguments means no arguments: gemini stays "Gemini CLI" and loses the catalog's
// list.
TEST_F(ProvidersTest, ConfiguredEntriesOverrideTheCatalog) {
  ProviderTables tables;
  tables.acp = {
      {.id = "gemini", .command = "/opt/gem"},
      {.id = "cursor", .name = "", .command = "agent", .args = {"--serve"}},
      {.id = "mine", .command = "mine-cli", .args = {"--acp"}},
      {.id = "mine", .name = "Second", .command = "other"},
      {.id = "claude", .name = "Not listed", .command = "x", .args = {"y"}},
  };
  auto providers = make(tables);
  struct Case {
    std::string_view id;
    std::optional<std::string> name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"gemini", "Gemini CLI", {}},              // the entry has no args: none at all
      {"cursor", "", {"--serve"}},                // an empty name is still the entry's name
      {"qwen", "Qwen Code", {"--acp"}},          // catalog only
      {"droid", "Factory Droid", {"exec", "--output-format", "acp-daemon"}},
      {"mine", "mine", {"--acp"}},               // the first entry wins; no name: the id
      {"claude", std::nullopt, {}},
      {"codex", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(providers->acp_name(id(c.id)), c.name);
    EXPECT_EQ(providers->acp_args(id(c.id)), c.args);
  }
  EXPECT_EQ(providers->acp_config(id("claude")), nullptr);  // ignored at start-up, so here too
  EXPECT_EQ(providers->acp_config(id("qwen")), nullptr);
}

// A command with a path is taken as it is, and a bare name is searched on PATH. Once an entry
// names a command, a failed look-up ends there and does not go on to the catalog's program.
TEST_F(ProvidersTest, FindsProgramsByEntryConfigurationOrSearch) {
  const fs::path tools = dir_.path() / "tools";
  // goose, claude and kimi lie on PATH as decoys: a look-up that fell back to the ordinary search
  // would find them, where the table expects nothing.
  for (const char* name : {"cursor-agent", "mine-cli", "goose", "claude", "kimi"}) write_executable(bin_ / name);
  write_executable(tools / "gem");
  write_executable(tools / "codex");
  ProviderTables tables;
  tables.claude.binary = (dir_.path() / "missing" / "claude").string();
  tables.codex.binary = (tools / "codex").string();
  tables.acp = {
      {.id = "gemini", .command = (tools / "gem").string()},
      {.id = "goose", .command = (tools / "goose").string()},  // absent there; no search
      {.id = "mine", .command = "mine-cli"},
      {.id = "kimi", .command = "nope"},
  };
  auto providers = make(tables);
  struct Case {
    std::string_view id;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"cursor", bin_ / "cursor-agent"},  // the catalog's program name
      {"qwen", std::nullopt},
      {"gemini", tools / "gem"},
      {"goose", std::nullopt},
      {"mine", bin_ / "mine-cli"},
      {"kimi", std::nullopt},
      {"claude", std::nullopt},  // configured and missing: detection is not tried
      {"codex", tools / "codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(providers->binary(id(c.id)), c.want);
  }

  ProviderTables claude_entry;
  claude_entry.acp = {{.id = "claude", .command = "mine-cli"}};
  // Ignored at start-up, so it does not replace Claude Code's program either.
  EXPECT_EQ(make(claude_entry)->binary(ProviderId::claude()), bin_ / "claude");
  // 2 built-ins and 11 catalog agents; listing the claude entry a second time would make 14.
  EXPECT_EQ(texts(make(claude_entry)->ids()).size(), 13u);
}

// Layers are merged name by name, the later one winning: for claude, A comes from its program
// table, B stays from the system and C is added. Names differ by case, so "mine" ends up with both
// A and a.
TEST_F(ProvidersTest, ChildEnvironmentLayersSystemThenProgramTableThenEntry) {
  // Set before make, because the registry reads the environment when it is built and then not
  // again until a detection.
  env_ = {{"PATH", bin_.string()}, {"A", "system"}, {"B", "system"}};
  ProviderTables tables;
  tables.claude.env = {{"A", "claude"}, {"C", "claude"}};
  tables.codex.env = {{"A", "codex"}};
  tables.acp = {
      {.id = "claude", .command = "x", .env = {{"C", "entry"}, {"D", "entry"}}},
      {.id = "mine", .command = "x", .env = {{"B", "mine"}, {"a", "lower"}}},
  };
  auto providers = make(tables);
  struct Case {
    std::string_view id;
    platform::Environment want;
  };
  const fs::path path = bin_;
  const Case cases[] = {
      {"claude", {{"PATH", path}, {"A", "claude"}, {"B", "system"}, {"C", "claude"}}},  // entry ignored
      {"codex", {{"PATH", path}, {"A", "codex"}, {"B", "system"}}},
      {"mine", {{"PATH", path}, {"A", "system"}, {"B", "mine"}, {"a", "lower"}}},
      {"gemini", {{"PATH", path}, {"A", "system"}, {"B", "system"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(providers->process_env(id(c.id)), c.want);
  }
  EXPECT_EQ(providers->system_env(), env_);
}

TEST_F(ProvidersTest, DetectionFindsTheFakeAgentsWithTheirVersions) {
  install_fake(bin_, "claude");
  install_fake(bin_, "codex");
  const fs::path acp_program = install_fake(dir_.path() / "tools", "acp-agent");
  ProviderTables tables;
  tables.acp = {{.id = "mine", .name = "My agent", .command = acp_program.string()}};
  auto providers = make(tables);
  providers->detect_blocking();

  // Every provider has its record, the catalog's agents that are not installed too.
  auto list = providers->list();
  // 2 built-ins, 11 catalog agents and "mine". The test has to stop here on a mismatch, since the
  // checks below index up to 13.
  ASSERT_EQ(list.size(), 14u);
  for (std::size_t i = 2; i < 13; ++i) {
    SCOPED_TRACE(list[i].provider.text());
    EXPECT_FALSE(list[i].installed);
    EXPECT_EQ(list[i].binary, std::nullopt);
    EXPECT_EQ(list[i].name, providers->acp_name(list[i].provider));
  }
  EXPECT_EQ(list[2].provider, id("jcode"));
  EXPECT_EQ(list[12].provider, id("droid"));
  EXPECT_EQ(list[0].provider, ProviderId::claude());
  EXPECT_TRUE(list[0].installed);
  EXPECT_EQ(list[0].binary, (bin_ / "claude").string());
  EXPECT_EQ(list[0].version, "2.1.0 (Claude Code)");
  EXPECT_EQ(list[0].name, std::nullopt);
  EXPECT_EQ(list[1].provider, ProviderId::codex());
  EXPECT_EQ(list[1].version, "codex-cli 0.50.0");
  EXPECT_EQ(list[13].provider, id("mine"));
  EXPECT_TRUE(list[13].installed);
  EXPECT_EQ(list[13].name, "My agent");
  EXPECT_EQ(list[13].version, "fake-acp 1.0.0");
  EXPECT_EQ(list[13].error, std::nullopt);

  // Programs that went stay listed as not installed, Codex and the ACP agent alike; the known
  // models survive the new detection.
  const std::vector<ModelInfo> models{{"opus", "Opus", {}, std::nullopt, false}};
  // No restore_models call follows the next detection, so models seen after it show that detection
  // itself carries them over to the new records.
  providers->store_models(ProviderId::claude(), models);
  fs::remove(bin_ / "codex");
  fs::remove(acp_program);
  ASSERT_TRUE(run_within(io_, 20s, providers->detect()));
  list = providers->list();
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[0].models, models);
  EXPECT_TRUE(list[0].installed);
  // Codex and "mine", whose programs were just removed; path and version must go with them instead
  // of lingering from the first detection.
  for (std::size_t i : {1u, 13u}) {
    SCOPED_TRACE(list[i].provider.text());
    EXPECT_FALSE(list[i].installed);
    EXPECT_EQ(list[i].binary, std::nullopt);
    EXPECT_EQ(list[i].version, std::nullopt);
  }
  EXPECT_EQ(list[13].name, "My agent");
}

TEST_F(ProvidersTest, StartUpDetectsFromOurEnvironmentAndRestoresSavedModels) {
  install_fake(bin_, "claude");
  // set_up is given no reader, so the registry reads the process's own environment. These
  // variables therefore replace env_, which plays no part in this test.
  testing::ScopedVariable path("PATH", bin_.string());
  testing::ScopedVariable home("HOME", home_.string());
  testing::ScopedVariable log("FAKE_AGENT_LOG", std::nullopt);
  ASSERT_TRUE(store_.set_setting("models.claude", R"([{"id":"opus","label":"Opus"}])"));
  // The runtime's only thread stays free while the programs are probed on the pool.
  testing::ScopedVariable slow("FAKE_AGENT_SCRIPT", "sleep 0.3");
  bool set_up_done = false;
  std::optional<bool> ticked_during_set_up;
  // Due after 20 ms, well inside the 0.3 s the fake program sleeps. Were set_up to block this
  // thread, the handler would run after it and record false; if it never ran, the optional would
  // stay empty. Either fails the check for true.
  asio::steady_timer tick(io_, 20ms);
  tick.async_wait([&](const boost::system::error_code&) { ticked_during_set_up = !set_up_done; });
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which has to live until the run ends.
  auto set_up = [&]() -> Task<std::shared_ptr<Providers>> {
    auto made = co_await providers::set_up({}, store_, pool_.get_executor());
    set_up_done = true;
    co_return made;
  };
  // Running out of time becomes a null pointer too, so the one assertion below covers both
  // failures.
  auto providers = run_within(io_, 20s, set_up()).value_or(nullptr);
  ASSERT_NE(providers, nullptr);
  EXPECT_EQ(ticked_during_set_up, true);
  auto list = providers->list();
  // The usual folders on the completed PATH may hold agents of the host, so the checks stay with
  // Claude Code, which is found in bin_ first.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].version, "2.1.0 (Claude Code)");
  ASSERT_EQ(list[0].models.size(), 1u);
  EXPECT_EQ(list[0].models[0].label, "Opus");
  // PATH was completed with the usual folders, ours first.
  EXPECT_TRUE(providers->system_env().at("PATH").starts_with(bin_.string() + ":"));
}

TEST_F(ProvidersTest, ModelListsAreSavedRestoredAndChecked) {
  const std::vector<ModelInfo> codex_models{{"gpt-5", "GPT-5", {"low", "high"}, std::nullopt, true}};
  {
    // This registry ends with the block, so the Codex list can reach the next one through the
    // store alone.
    auto providers = make({});
    providers->store_models(ProviderId::claude(), {});
    // The star unwraps the store's result; the optional inside says whether the key exists. An
    // empty list must not even create it.
    EXPECT_EQ(*store_.get_setting("models.claude"), std::nullopt);
    // No record yet: saved, but not listed until one exists.
    providers->store_models(ProviderId::codex(), codex_models);
    EXPECT_TRUE(providers->list().empty());
    EXPECT_EQ(*store_.get_setting("models.codex"),
              R"([{"id":"gpt-5","label":"GPT-5","efforts":["low","high"],"default_effort":null,"is_default":true}])");
  }
  // One unreadable setting must not stop the rest: Claude Code ends up without models while the
  // Codex list is still restored.
  ASSERT_TRUE(store_.set_setting("models.claude", "not json"));
  auto providers = make({});
  providers->detect_blocking();
  // Comes after detection because it fills records that exist; a registry that has not detected
  // yet has none, as the empty list above shows.
  providers->restore_models();
  auto list = providers->list();
  ASSERT_EQ(list.size(), 13u);
  EXPECT_TRUE(list[0].models.empty());
  EXPECT_EQ(list[1].models, codex_models);

  ASSERT_TRUE(store_.set_setting("models.claude", "[]"));
  providers->restore_models();
  EXPECT_TRUE(providers->list()[0].models.empty());

  struct Case {
    std::string_view name, provider;
    std::optional<std::string> model, effort;
    std::optional<std::string> error;
  };
  // With a known list the model must be in it; without one a plausible name passes. An effort
  // given without a model is checked against the default: gpt-5 is marked so and offers low and
  // high, so low passes. "-gpt-5" is unlisted as well, yet gets its own message, so the text is
  // checked before the list.
  const Case cases[] = {
      {"listed model", "codex", "gpt-5", "high", std::nullopt},
      {"unlisted model", "codex", "o3", std::nullopt, "model is unavailable for this provider"},
      {"effort of the default", "codex", std::nullopt, "low", std::nullopt},
      {"unoffered effort", "codex", "gpt-5", "max", "reasoning effort is unavailable for this model"},
      {"no list: a plausible name", "claude", "opus-4.1", std::nullopt, std::nullopt},
      {"no record: a plausible name", "qwen", "qwen3", std::nullopt, std::nullopt},
      {"no list: not a name", "claude", "two words", std::nullopt, "model is unavailable for this provider"},
      {"unsafe text", "codex", "-gpt-5", std::nullopt, "invalid provider model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = providers->check_model(id(c.provider), c.model, c.effort);
    EXPECT_EQ(checked.has_value(), !c.error.has_value());
    // error() may be read on a failure alone; a mismatch between the two sides has already been
    // reported by the line above.
    if (!checked && c.error) {
      EXPECT_EQ(checked.error().message(), *c.error);
    }
  }
}

// A fake agent program answering the model probe as `script` says.
struct ProbeCase {
  std::string_view name, provider;
  std::string script;
  std::vector<std::string> want_ids;
  // When set, the probe must fail with this full text and want_ids is not looked at.
  std::optional<std::string> error;
};

TEST_F(ProvidersTest, ModelProbeReadsEachProtocolsAnswer) {
  // A full entry, one without a displayName and the bare number 7: the expected ids are default
  // and opus, so a malformed entry is skipped and does not fail the probe.
  constexpr std::string_view kClaudeModels =
      R"(send {"type":"control_response","response":{"subtype":"success","request_id":"probe",)"
      R"("response":{"models":[{"value":"default","displayName":"Default"},{"value":"opus"},7]}}})";
  // Two lines come before the answer, a message of another type and text that is not JSON; the
  // probe has to read past both.
  const std::string claude_ok = std::string("expect \"subtype\":\"initialize\"\nsend {\"type\":\"system\"}\n"
                                            "send not json\n") +
                                std::string(kClaudeModels) + "\nexpect-eof";
  // The handshake before the list: initialize under id 1, the initialized notification, then
  // model/list under id 2. The last line sent carries id 2 as well, but its method makes it a
  // request of the agent, so it must not be taken for the answer.
  const std::string codex_hello =
      "expect \"method\":\"initialize\"\nsend {\"method\":\"note\",\"params\":{}}\nsend {\"id\":1,\"result\":{}}\n"
      "expect ^\\{\"method\":\"initialized\",\"params\":\\{\\}\\}$\nexpect ^\\{\"id\":2,\"method\":\"model/list\"\n"
      "send {\"id\":2,\"method\":\"a/request\"}\n";
  // A hidden Codex model is left out, which is why o3 is missing from the expected ids. A failed
  // list reports the error value as JSON text with its keys sorted, so code comes before message,
  // and an answer with neither result nor error reads as null.
  const ProbeCase cases[] = {
      {"claude models", "claude", claude_ok, {"default", "opus"}, std::nullopt},
      {"claude answer without models", "claude",
       "expect initialize\nsend {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\"}}\nexpect-eof",
       {}, std::nullopt},
      {"claude gone first", "claude", "stderr not signed in\nsleep 0.3\nexit 3", {},
       "Claude Code exited during the probe: not signed in"},
      {"codex models", "codex",
       codex_hello + "send {\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-5\"},{\"id\":\"o3\",\"hidden\":true}]}}\nexpect-eof",
       {"gpt-5"}, std::nullopt},
      {"codex list error", "codex",
       codex_hello + "send {\"id\":2,\"error\":{\"message\":\"nope\",\"code\":-1}}\nexpect-eof", {},
       R"(model/list failed: {"code":-1,"message":"nope"})"},
      {"codex list answer without either", "codex", codex_hello + "send {\"id\":2}\nexpect-eof", {},
       "model/list failed: null"},
      {"codex gone first", "codex", "exit 0", {}, "Codex exited during the probe: "},
      // Gone before the probe's next lines: how it ended is the answer, not the broken pipe.
      {"codex gone after its answer", "codex",
       "expect \"method\":\"initialize\"\nclose-stdin\nstderr not signed in\nsend {\"id\":1,\"result\":{}}\nsleep 0.3\nexit 3",
       {}, "Codex exited during the probe: not signed in"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    const fs::path program = install_fake(bin_, c.provider);
    platform::Environment env = env_;
    env["FAKE_AGENT_SCRIPT"] = std::string(c.script);
    // Two layers come back: the outer one is empty when the 20 s run out, the inner one is the
    // probe's own result or error.
    auto got = run_within(io_, 20s, probe_models(id(c.provider), program, home_, env));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), !c.error.has_value()) << (got->has_value() ? "" : got->error().full());
    if (c.error) {
      EXPECT_EQ(got->error().full(), *c.error);
      // A failed result holds no list, so the reading of ids below must be skipped.
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& model : **got) ids.push_back(model.id);
    EXPECT_EQ(ids, c.want_ids);
  }
  // The exact lines and arguments of the Claude Code probe.
  fs::remove(log_);
  // The log was just emptied, so its first record belongs to this run and its stdin lines are this
  // probe's alone.
  platform::Environment env = env_;
  env["FAKE_AGENT_SCRIPT"] = claude_ok;
  ASSERT_TRUE(run_within(io_, 20s, probe_models(ProviderId::claude(), bin_ / "claude", home_, env)));
  EXPECT_EQ(testing::stdin_lines(log_),
            std::vector<std::string>{
                R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"probe","type":"control_request"})"});
  auto log = testing::read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(json::to_text(*log[0].find("argv")),
            "[\"" + (bin_ / "claude").string() +
                R"(","-p","--output-format","stream-json","--input-format","stream-json","--verbose",)"
                R"("--permission-prompt-tool","stdio","--allow-dangerously-skip-permissions","--no-session-persistence"])");
  EXPECT_EQ(*log[0].find_string("cwd"), home_.string());

  // An ACP agent is not started at all.
  auto acp = run_within(io_, 5s, probe_models(id("gemini"), dir_.path() / "nothing", home_, env_));
  // The program path names nothing, so an attempt to start it would have failed; success with an
  // empty list shows that none was made.
  ASSERT_TRUE(acp && acp->has_value());
  EXPECT_TRUE((*acp)->empty());
}

TEST_F(ProvidersTest, ModelRefreshKeepsTheListWhenAProbeFailsOrHangs) {
  install_fake(bin_, "claude");
  install_fake(bin_, "codex");
  ProviderTables tables;
  tables.claude.env = {{"FAKE_AGENT_SCRIPT",
                        "expect initialize\nsend {\"type\":\"control_response\",\"response\":{\"response\":"
                        "{\"models\":[{\"value\":\"sonnet\"}]}}}\nexpect-eof"}};
  // Hangs once asked; the version probe, with no input, ends at once.
  tables.codex.env = {{"FAKE_AGENT_SCRIPT", "expect initialize\nsleep 30"}};
  auto providers = make(tables);
  providers->detect_blocking();
  const std::vector<ModelInfo> kept{{"gpt-4", "GPT-4", {}, std::nullopt, false}};
  providers->store_models(ProviderId::codex(), kept);

  auto started = std::chrono::steady_clock::now();
  // Codex goes first on purpose: its probe hangs until the 500 ms limit, and Claude Code must
  // still get its turn afterwards.
  ASSERT_TRUE(run_within(io_, 20s, providers->refresh_models({ProviderId::codex(), ProviderId::claude()}, 500ms)));
  // Half of the 30 s the fake Codex sleeps, so waiting for that program to end would fail, while
  // 500 ms plus a slow machine's delays fit in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto list = providers->list();
  EXPECT_EQ(list[1].models, kept);
  EXPECT_EQ(*store_.get_setting("models.codex"), json::to_text(kept));
  ASSERT_EQ(list[0].models.size(), 1u);
  EXPECT_EQ(list[0].models[0].id, "sonnet");
  EXPECT_NE(*store_.get_setting("models.claude"), std::nullopt);
}

// Codex is missing at first and installed while the watch runs. The fake agents' log then tells
// which programs were started and with which arguments.
TEST_F(ProvidersTest, WatchDetectsANewProgramAndAsksOnlyItForModels) {
  const std::string claude_script =
      "expect initialize\nsend {\"type\":\"control_response\",\"response\":{\"response\":"
      "{\"models\":[{\"value\":\"sonnet\"}]}}}\nexpect-eof";
  const std::string codex_script =
      "expect initialize\nsend {\"id\":1,\"result\":{}}\nexpect initialized\nexpect model/list\n"
      "send {\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-5\"}]}}\nexpect-eof";
  install_fake(bin_, "claude");
  ProviderTables tables;
  tables.claude.env = {{"FAKE_AGENT_SCRIPT", claude_script}};
  tables.codex.env = {{"FAKE_AGENT_SCRIPT", codex_script}};
  std::shared_ptr<Providers> providers = make(tables);
  providers->detect_blocking();
  // Looks every 200 ms instead of every minute. The task has no end of its own and moves on while
  // run_within drives io_, so the waits below are also what lets it work.
  asio::co_spawn(io_, providers::refresh_task(providers, 200ms), [](std::exception_ptr) {});

  // Polls up to 300 times at 50 ms, about 15 s. That is less than the 20 s given to run_within, so
  // a condition that never holds gives false before the outer limit strikes.
  auto wait_for = [&](auto condition) -> Task<bool> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 300; ++i) {
      if (condition()) co_return true;
      tick.expires_after(50ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  auto claude_models = [&] { return providers->list()[0].models.size() == 1; };
  auto first = run_within(io_, 20s, wait_for(claude_models));
  ASSERT_TRUE(first && *first);
  // Taken once Claude Code's models have arrived and before Codex exists, so later starts come
  // from the watch noticing the new program.
  const std::size_t claude_starts = testing::starts(log_);

  install_fake(bin_, "codex");
  auto codex_ready = [&] {
    auto list = providers->list();
    // Being installed is not enough: detection sets that first and the models follow from a
    // separate probe, so both are awaited.
    return list[1].installed && list[1].models.size() == 1;
  };
  auto second = run_within(io_, 20s, wait_for(codex_ready));
  ASSERT_TRUE(second && *second);
  // Detection ran both version probes again, but Claude Code was not asked for models.
  std::size_t probes = 0;
  // Claude Code's model probe is known by "-p" as its first argument after the program. Records
  // without argv are not starts and are passed over, and the size check guards the index for a
  // program started without arguments.
  for (const auto& record : testing::read_log(log_)) {
    const json::Value* argv = record.find("argv");
    if (argv && argv->if_array()->size() > 1 && *(*argv->if_array())[1].if_string() == "-p") ++probes;
  }
  // The one probe is the refresh made when the task began; a second would mean that the change of
  // Codex had Claude Code asked again.
  EXPECT_EQ(probes, 1u);
  EXPECT_GT(testing::starts(log_), claude_starts);
  // The watch is still suspended and would go on for ever; a stopped context runs no more of its
  // handlers, and the coroutine is destroyed with io_.
  io_.stop();
}

}  // namespace
}  // namespace yw::agent
