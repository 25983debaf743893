/*
 * Checks the Codex mappings by running JSON text through them and comparing complete records or
 * serialized text. Table rows carry a name that SCOPED_TRACE adds to a failure, so a broken row
 * can be found at once. The image tests share a fixture that points TMPDIR at a folder of its own;
 * image_folder finds it through temp_directory_path, so real files are written away from the
 * user's usual temporary folder. Comparisons of serialized text count on object keys coming out
 * sorted, not in the order of insertion.
 */
#include "agent/codex/mapping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/temp_dir.hpp"

namespace yw::agent::codex {
namespace {

namespace tool = protocol::tool;
using protocol::ToolStatus;

// Text that does not parse is reported and replaced by a default value, so the test carries on.
// EXPECT is needed here because the ASSERT macros work only in functions that return void.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *std::move(v) : json::Value();
}

// Compares the whole ItemToolCall, so a field that a row leaves out of its expectation must really
// be unset or at its default.
TEST(CodexToolCall, MapsThreadItems) {
  struct Case {
    std::string_view name, item;
    std::optional<ItemToolCall> want;
  };
  // Several rows hold values at odds with each other on purpose: an error next to "completed", a
  // web search marked "failed", and a file change still "inProgress". They fix which side wins.
  // The rows with nullopt cover items that must not appear as tool calls.
  const Case cases[] = {
      {"declined command without keys", R"({"type":"commandExecution","status":"declined"})",
       ItemToolCall{tool::Shell{}, ToolStatus::kCanceled}},
      {"command", R"({"type":"commandExecution","status":"completed","command":"ls","cwd":"/r",
                     "aggregatedOutput":"a\n","exitCode":-2})",
       ItemToolCall{tool::Shell{.command = "ls", .cwd = "/r", .output = "a\n", .exit_code = -2}, ToolStatus::kCompleted}},
      {"fractional exit code", R"({"type":"commandExecution","status":"failed","exitCode":1.5})",
       ItemToolCall{tool::Shell{}, ToolStatus::kFailed}},
      {"exit code keeps its low 32 bits", R"({"type":"commandExecution","exitCode":4294967297})",
       ItemToolCall{tool::Shell{.exit_code = 1}, ToolStatus::kCompleted}},
      {"exit code beyond the signed range", R"({"type":"commandExecution","exitCode":18446744073709551615})",
       ItemToolCall{tool::Shell{}, ToolStatus::kCompleted}},
      {"file change", R"({"type":"fileChange","status":"inProgress","changes":[{"path":"a.c","diff":"@@"},{"path":"b"}]})",
       ItemToolCall{tool::Edit{.path = "a.c", .diff = "@@"}, ToolStatus::kCompleted}},
      {"file change with an empty diff", R"({"type":"fileChange","changes":[{"path":"a.c","diff":""}]})",
       ItemToolCall{tool::Edit{.path = "a.c"}, ToolStatus::kCompleted}},
      {"file change without changes", R"({"type":"fileChange","changes":[]})", std::nullopt},
      {"file change without a path", R"({"type":"fileChange","changes":[{"diff":"x"}]})", std::nullopt},
      {"mcp error wins over the status", R"({"type":"mcpToolCall","status":"completed","server":"s","tool":"t",
                                            "arguments":{"q":1},"error":{"message":"boom"}})",
       ItemToolCall{tool::Mcp{.server = "s", .tool = "t", .input = "{\n  \"q\": 1\n}"}, ToolStatus::kFailed, "boom"}},
      {"mcp result content", R"({"type":"mcpToolCall","arguments":null,
                                 "result":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
       ItemToolCall{tool::Mcp{.output = "a\nb"}, ToolStatus::kCompleted}},
      {"web search is completed", R"({"type":"webSearch","status":"failed","query":"q"})",
       ItemToolCall{tool::Search{.query = "q", .tool = "web"}, ToolStatus::kCompleted}},
      {"plan", R"({"type":"plan","text":"1."})", ItemToolCall{tool::Plan{.text = "1."}, ToolStatus::kCompleted}},
      {"sub agent falls back to agent path", R"({"type":"subAgentActivity","agentPath":"x/y"})",
       ItemToolCall{tool::SubAgent{.description = "x/y"}, ToolStatus::kCompleted}},
      {"collab agent prompt", R"({"type":"collabAgentToolCall","prompt":"p","agentPath":"x"})",
       ItemToolCall{tool::SubAgent{.description = "p"}, ToolStatus::kCompleted}},
      {"dynamic tool", R"({"type":"dynamicToolCall","status":"failed","arguments":[]})",
       ItemToolCall{tool::Other{.input = "[]"}, ToolStatus::kFailed}},
      {"image view shows the whole item", R"({"type":"imageView","path":"p"})",
       ItemToolCall{tool::Other{.input = "{\n  \"path\": \"p\",\n  \"type\": \"imageView\"\n}"}, ToolStatus::kCompleted}},
      {"agent message is no tool", R"({"type":"agentMessage","text":"hi"})", std::nullopt},
      {"reasoning is no tool", R"({"type":"reasoning"})", std::nullopt},
      {"no type", R"({"status":"failed"})", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_call_from_item(J(c.item)), c.want);
  }
}

// The first entry is complete; the others each bend one rule. "mini" has texts where booleans
// belong, so it is neither hidden nor the default, and its id doubles as its label. The hidden
// entry, the one without an id and the bare 7 must vanish.
TEST(CodexModels, ReadsVisibleEntries) {
  const json::Value answer = J(R"({"data":[
      {"model":"gpt-5","id":"x","displayName":"GPT-5","hidden":false,"isDefault":true,
       "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"description":"no effort"},"high",{"reasoningEffort":"high"}],
       "defaultReasoningEffort":"low"},
      {"id":"mini","hidden":"yes","isDefault":"true"},
      {"model":"secret","hidden":true},
      {"displayName":"nameless"},
      7]})");
  EXPECT_EQ(models_from_list(answer),
            (std::vector<protocol::ModelInfo>{
                {.id = "gpt-5", .label = "GPT-5", .efforts = {"low", "high"}, .default_effort = "low", .is_default = true},
                {.id = "mini", .label = "mini"}}));
  // Neither an object under "data" nor an answer that is an array may cause a failure; both mean
  // no models.
  EXPECT_TRUE(models_from_list(J(R"({"data":{}})")).empty());
  EXPECT_TRUE(models_from_list(J("[]")).empty());
}

TEST(CodexMcpOverrides, FourWordsPerServer) {
  EXPECT_TRUE(mcp_config_overrides({}).empty());
  // The two commands hold the characters that need escaping, a backslash in the first and quotes
  // in the second. The second server also has no arguments, which must still produce an args
  // override with an empty array.
  const McpServerSpec servers[] = {{"files", "C:\\tools\\mcp.exe", {"--x"}, {"ignored"}},
                                   {"q", "/bin/\"q\"", {}, {}}};
  EXPECT_EQ(mcp_config_overrides(servers),
            (std::vector<std::string>{"-c", R"(mcp_servers.files.command="C:\\tools\\mcp.exe")", "-c",
                                      R"(mcp_servers.files.args=["--x"])", "-c",
                                      R"(mcp_servers.q.command="/bin/\"q\"")", "-c", "mcp_servers.q.args=[]"}));
}

// Compares the text sent to Codex, since the exact spelling of the policy names is what matters.
TEST(CodexSandboxPolicy, ByAccessMode) {
  using protocol::AccessMode;
  EXPECT_EQ(json::to_text(sandbox_policy(AccessMode::kReadOnly)), R"({"type":"readOnly"})");
  EXPECT_EQ(json::to_text(sandbox_policy(AccessMode::kAsk)), R"({"type":"workspaceWrite"})");
  // "networkAccess" comes first although sandbox_policy names "type" first, because of the key
  // order in the serialized text.
  EXPECT_EQ(json::to_text(sandbox_policy(AccessMode::kAuto)), R"({"networkAccess":true,"type":"workspaceWrite"})");
  EXPECT_EQ(json::to_text(sandbox_policy(AccessMode::kFull)), R"({"type":"dangerFullAccess"})");
}

TEST(CodexQuestions, NeverMultiSelect) {
  // The params ask for multiple selection, which must be dropped. An option without a label is
  // kept with an empty one, and the 1 in the list still yields a question, with default contents.
  EXPECT_EQ(questions(J(R"({"questions":[{"id":"q1","question":"Color?","header":"H","multiSelect":true,
                                          "options":[{"label":"Red","description":"warm"},{"description":"d"}]},1]})")),
            (std::vector<protocol::Question>{
                {.question = "Color?", .header = "H", .options = {{"Red", "warm"}, {"", "d"}}}, {}}));
  EXPECT_TRUE(questions(J(R"({"questions":{}})")).empty());
}

// Goes from a lone answer that splits, through the cases where it must stay whole, to replies that
// fit no question.
TEST(CodexUserInputAnswers, SplitsASingleAnswerIntoLabels) {
  // Wraps the option list in one question with the id q1 and the text "Pick"; replies under
  // another text, such as "Other", belong to no question here.
  auto params = [](std::string_view labels) {
    return J(std::string(R"({"questions":[{"id":"q1","question":"Pick","options":[)") + std::string(labels) + "]}]}");
  };
  auto answer = [](std::vector<std::pair<std::string, std::string>> pairs) {
    protocol::decision::Answer a;
    for (auto& p : pairs) a.answers.push_back(std::move(p));
    return protocol::PermissionDecision(std::move(a));
  };
  struct Case {
    std::string_view name, labels;
    std::vector<std::pair<std::string, std::string>> given;
    std::string_view want;
  };
  // The first three rows give the same reply, "A, B", and vary only the labels: two labels split
  // it, an exact label keeps it whole, and one unknown part cancels the split.
  const Case cases[] = {
      {"split into two labels", R"({"label":"A"},{"label":"B"})", {{"Pick", "A, B"}}, R"({"answers":{"q1":{"answers":["A","B"]}}})"},
      {"an exact label first", R"({"label":"A, B"},{"label":"A"})", {{"Pick", "A, B"}},
       R"({"answers":{"q1":{"answers":["A, B"]}}})"},
      {"split abandoned keeps the whole answer", R"({"label":"A"})", {{"Pick", "A, B"}},
       R"({"answers":{"q1":{"answers":["A, B"]}}})"},
      {"longest label first", R"({"label":"Red"},{"label":"Green"},{"label":"Dark red, bold"})",
       {{"Pick", "Dark red, bold, Green"}}, R"({"answers":{"q1":{"answers":["Dark red, bold","Green"]}}})"},
      {"free text", R"({"label":"Red"})", {{"Pick", "Blue"}}, R"({"answers":{"q1":{"answers":["Blue"]}}})"},
      {"several answers as given", R"({"label":"A"})", {{"Pick", "A, B"}, {"Other", "x"}, {"Pick", "C"}},
       R"({"answers":{"q1":{"answers":["A, B","C"]}}})"},
      {"unanswered question left out", R"({"label":"A"})", {{"Other", "A"}}, R"({"answers":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(user_input_answers(params(c.labels), answer(c.given))), c.want);
  }
  // A plain Allow carries no answers, so the result must be empty but well formed.
  EXPECT_EQ(json::to_text(user_input_answers(params(R"({"label":"A"})"), protocol::decision::Allow{})),
            R"({"answers":{}})");
  // The question has a matching text but no id, so its reply cannot be filed and is left out.
  EXPECT_EQ(json::to_text(user_input_answers(J(R"({"questions":[{"question":"Pick"}]})"), answer({{"Pick", "A"}}))),
            R"({"answers":{}})");
}

// Gives each test its own temporary folder, so no image folder is left over from the test before.
class CodexImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may become invalid at the setenv call
    // that follows.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // An unset TMPDIR has to be unset again rather than set to an empty text. TearDown runs before
  // the members are destroyed, so the variable stops naming dir_ while dir_ still exists.
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Builds the expected name independently of image_folder, so a change of the name there makes
  // these tests fail.
  std::filesystem::path own_folder() const { return dir_ / ("yarro-wells-images-" + std::to_string(::geteuid())); }
  yw::testing::TempDir dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(CodexImages, WritesDecodedBytesIntoAPrivateFolder) {
  struct Case {
    std::string_view media_type, extension;
  };
  // "image/JPEG" shows that the match is case-sensitive: it falls back to .png like any type that
  // is not listed.
  const Case cases[] = {{"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/webp", ".webp"},
                        {"image/JPEG", ".png"}, {"image/png", ".png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    auto path = write_images(c.media_type, "aGVsbG8=");
    // Has to stop the test on failure, since path is dereferenced right after.
    ASSERT_TRUE(path.has_value()) << path.error().message();
    const std::filesystem::path file(*path);
    EXPECT_EQ(file.parent_path(), own_folder());
    EXPECT_EQ(file.extension(), c.extension);
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(file.stem().string().size(), 36u);
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "hello");
  }
  struct stat st {};
  ASSERT_EQ(::stat(own_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One file for each of the five cases; two writes sharing a name would leave fewer.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(own_folder()), {}), 5);
}

TEST_F(CodexImages, RefusesBadBase64WithoutWriting) {
  // In order: missing padding, leftover bits that are not zero in the last digit, a character
  // outside the alphabet, and a line break inside the data.
  for (std::string_view bad : {"aGVsbG8", "aGVsbG9=", "a$==", "aGVs\nbG8="}) {
    SCOPED_TRACE(bad);
    auto path = write_images("image/png", bad);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "image is not valid base64");
  }
  // Accepts both outcomes, because the folder may be created before the data is found to be bad.
  // What counts is that it holds no file.
  EXPECT_TRUE(!std::filesystem::exists(own_folder()) || std::filesystem::is_empty(own_folder()));
}

TEST_F(CodexImages, ALinkAtTheFolderNameIsRefusedAndAnOpenFolderTightened) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  // The link leads to a folder of the same user, so a check of the owner alone would accept it. It
  // must be refused for being a link.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", own_folder());
  EXPECT_FALSE(write_images("image/png", "aGVsbG8=").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));

  // Removes the link itself and not its target, which frees the name for a real folder.
  std::filesystem::remove(own_folder());
  // The mode is set by a separate chmod because the umask would narrow the one given at creation.
  // The write must then succeed and leave the folder at 0700.
  std::filesystem::create_directory(own_folder());
  ::chmod(own_folder().c_str(), 0777);
  ASSERT_TRUE(write_images("image/png", "aGVsbG8=").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(own_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace yw::agent::codex
