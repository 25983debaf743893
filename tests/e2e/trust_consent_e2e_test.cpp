// Trusted commands, earlier sessions, images and the interest profile over the panel's
// WebSocket on a running `yarro-wells serve`, and the computer-consent route over raw HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own temporary directory, free port and service. SetUp only writes the config
// and the password. The test calls start() itself, so it can first lay files in the home the
// service will read. start() also fills the token that ask() needs, so ask() and consent() come
// after it. ask() runs the WebSocket client once per call, so whatever one call finds from an
// earlier one was kept by the service and not by a connection.
class ClientMethodsAndConsent : public ::testing::Test {
 protected:
  // The port is chosen first because the config file names it, and the password is set before the
  // service ever runs. If an assertion fails here, GoogleTest skips the test body.
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(data() / "home");
    fs::create_directories(project());
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\n";
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  }
  // The health request comes before the login, so a service that does not answer is reported as
  // that and not as a failed login.
  void start() {
    daemon_.emplace(data());
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = log_in(port_, "a long password");
    ASSERT_FALSE(token_.empty());
  }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path project() const { return temp_.path() / "project"; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

  // The answer frames of `requests` (a JSON array), in request order, after the hello.
  std::vector<std::string> ask(const std::string& requests) {
    Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {YW_WS_CLIENT, std::to_string(port_), token_, "requests", requests};
    Ran ran = run(launch);
    // EXPECT and not ASSERT: the fatal form returns without a value, which a method returning a
    // vector cannot do.
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto lines = lines_of(ran.out);
    // The first line is the hello, so after this index 0 answers the first request. The check
    // matters when the client printed nothing, since erasing from an empty vector is undefined.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // The headers are pasted in raw, so each one passed in must end with its own CRLF.
  // Content-Length is the body's real size, so an oversized body is announced as such.
  Reply consent(const std::string& headers, const std::string& body) {
    return http_send(port_, "POST /internal/computer-consent HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body);
  }

  // Members are destroyed in reverse order, so the Daemon object goes before the directory that
  // holds its data. Keep temp_ declared ahead of daemon_.
  TempDir temp_;
  std::uint16_t port_ = 0;
  // Empty until start(), because constructing a Daemon needs the files SetUp and the test have
  // written.
  std::optional<Daemon> daemon_;
  std::string token_;
};

// A 1 x 1 PNG.
constexpr char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03"
    "\x86\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
// The agents.image answer is compared with this text in full, so it has to change together with
// the bytes above.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The quote before id keeps keys such as "agent_id" from matching, and the quoted value rules out
// a frame's own numeric id. The single group yields the id without its quotes.
constexpr const char* kUuid = R"re("id": "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")re";

// Returns the first group of the first match, or an empty string if nothing matches. Callers that
// need a value therefore assert that it is not empty.
std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : "";
}

TEST_F(ClientMethodsAndConsent, TrustedCommandsAreAddedListedAndRemoved) {
  start();
  // Outer spaces are dropped and inner runs become one, so "  npm   test " is stored as "npm
  // test". The second command is refused for its semicolon, and the third is empty once trimmed.
  auto added = ask(R"([{"id":1,"method":"trust.add","params":{"cwd":null,"command":"  npm   test "}},
                       {"id":2,"method":"trust.add","params":{"cwd":"/w","command":"ls; rm -rf /"}},
                       {"id":3,"method":"trust.add","params":{"cwd":"/w","command":"   "}}])");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_THAT(added[0], StartsWith(R"({"kind": "response", "id": 1, "result": {"command": "npm test", )"));
  EXPECT_THAT(added[0], HasSubstr(R"("cwd": null, )"));
  EXPECT_THAT(added[0], HasSubstr(R"("source": "manual", "uses": 0}})"));
  EXPECT_EQ(added[1], R"({"kind": "error", "id": 2, "error": {"code": "bad_request", "message": )"
                      R"("commands with ; & | ` $( > < or line breaks cannot be trusted"}})");
  EXPECT_EQ(added[2], R"({"kind": "error", "id": 3, "error": {"code": "bad_request", "message": "command is empty"}})");
  const std::string id = match(added[0], kUuid);
  ASSERT_FALSE(id.empty());

  auto listed = ask(R"([{"id":4,"method":"trust.list","params":{}},
                        {"id":5,"method":"trust.remove","params":{"id":"no-such-rule"}}])");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_THAT(listed[0], StartsWith(R"({"kind": "response", "id": 4, "result": {"rules": [{"command": "npm test", )"));
  EXPECT_THAT(listed[0], HasSubstr(R"("id": ")" + id + "\""));
  EXPECT_THAT(listed[0], HasSubstr(R"("suggestions": [])"));
  EXPECT_EQ(listed[1],
            R"({"kind": "error", "id": 5, "error": {"code": "not_found", "message": "no trust rule no-such-rule"}})");

  auto removed = ask(R"([{"id":6,"method":"trust.remove","params":{"id":")" + id + R"("}}])");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], R"({"kind": "response", "id": 6, "result": {}})");
  // The empty list also shows that the two refused commands left no rule behind. Removing the same
  // id a second time is an error, not a silent success.
  auto after = ask(R"([{"id":7,"method":"trust.list","params":{}},
                       {"id":8,"method":"trust.remove","params":{"id":")" + id + R"("}}])");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], R"({"kind": "response", "id": 7, "result": {"rules": [], "suggestions": []}})");
  EXPECT_EQ(after[1], R"({"kind": "error", "id": 8, "error": {"code": "not_found", "message": "no trust rule )" + id +
                          R"("}})");
}

TEST_F(ClientMethodsAndConsent, EarlierSessionsAreListedAndImportedOnceAndImagesNeedTheAgentsFiles) {
  // A Claude Code transcript of the project in the service user's home.
  std::string folder;
  // The folder is named after the project path with everything but letters and digits turned into
  // a dash: /tmp/x.1/project becomes -tmp-x-1-project. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char c : project().string()) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const fs::path transcripts = data() / "home/.claude/projects" / folder;
  fs::create_directories(transcripts);
  // Written now, so the imported agent counts for the interest profile (the last 30 days).
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  // gmtime_r gives UTC, which the literal Z in the format promises. The result is 20 characters
  // and a terminator, well inside the buffer.
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", ::gmtime_r(&t, &utc));
  const std::string png = (project() / "a.png").string();
  // The file name without its extension is the session id used below. The first line supplies the
  // title and the one request. The second records a Read of a.png, which is what later lets the
  // agent's image be fetched. The stream is a temporary, so the file is closed before the service
  // starts.
  std::ofstream(transcripts / "5e55-0001.jsonl")
      << R"({"type":"user","cwd":")" << project().string() << R"(","timestamp":")" << now
      << R"(","message":{"role":"user","content":"summarize the thesis"}})" << "\n"
      << R"({"type":"assistant","cwd":")" << project().string() << R"(","timestamp":")" << now
      << R"(","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":")" << png
      << R"("}}]}})" << "\n";
  // The explicit length keeps the zero bytes inside the image, where a plain C string would end
  // early. The minus one leaves out the literal's terminator.
  std::ofstream(png, std::ios::binary) << std::string(kPng, sizeof kPng - 1);
  // Same bytes and same folder as a.png, but no transcript line mentions it. The refusal further
  // down therefore depends on what the agent opened, not on the file's content.
  std::ofstream(project() / "b.png", std::ios::binary) << std::string(kPng, sizeof kPng - 1);
  start();

  // The first two ids contain a slash and are refused as invalid. The third is well formed but has
  // no transcript, so only its error code is checked.
  auto listed = ask(R"([{"id":1,"method":"sessions.list","params":{}},
                        {"id":2,"method":"sessions.import","params":{"session_id":"../5e55-0001","mode":"ask"}},
                        {"id":3,"method":"sessions.import","params":{"session_id":"a/b","mode":"ask"}},
                        {"id":4,"method":"sessions.import","params":{"session_id":"dead-0001","mode":"ask"}}])");
  ASSERT_EQ(listed.size(), 4u);
  // The pattern is anchored at both ends, so exactly one session may be listed. Its agent_id is
  // null because nothing is imported yet, and updated_at is matched only as digits because it
  // varies.
  EXPECT_EQ(match(listed[0], R"re(^\{"kind": "response", "id": 1, "result": \[\{"agent_id": null, "cwd": "([^"]+)", )re"
                            R"re("id": "5e55-0001", "provider": "claude", "title": "summarize the thesis", )re"
                            R"re("updated_at": [0-9]+\}\]\}$)re"),
            project().string())
      << listed[0];
  EXPECT_EQ(listed[1],
            R"({"kind": "error", "id": 2, "error": {"code": "bad_request", "message": "invalid session id: ../5e55-0001"}})");
  EXPECT_EQ(listed[2],
            R"({"kind": "error", "id": 3, "error": {"code": "bad_request", "message": "invalid session id: a/b"}})");
  EXPECT_THAT(listed[3], StartsWith(R"({"kind": "error", "id": 4, "error": {"code": "bad_request")"));

  auto imported = ask(R"([{"id":5,"method":"sessions.import","params":{"session_id":"5e55-0001","mode":"ask"}}])");
  ASSERT_EQ(imported.size(), 1u);
  const std::string agent = match(imported[0], kUuid);
  ASSERT_FALSE(agent.empty()) << imported[0];
  EXPECT_THAT(imported[0], HasSubstr(R"("session_ref": "5e55-0001")"));

  // These requests build on the import: the same session again, now with its provider named, then
  // the list, which must carry the agent's id, then one image the agent read and one it did not.
  auto again = ask(R"([{"id":6,"method":"sessions.import","params":{"session_id":"5e55-0001","mode":"ask","provider":"claude"}},
                       {"id":7,"method":"sessions.list","params":{"cwd":")" + project().string() + R"("}},
                       {"id":8,"method":"agents.image","params":{"agent_id":")" + agent + R"(","path":")" + png + R"("}},
                       {"id":9,"method":"agents.image","params":{"agent_id":")" + agent + R"(","path":")" +
                       (project() / "b.png").string() + R"("}},
                       {"id":10,"method":"profile.interests","params":{"refresh":true}}])");
  ASSERT_EQ(again.size(), 5u);
  EXPECT_THAT(again[0], StartsWith(R"({"kind": "response", "id": 6, "result": {)"));
  EXPECT_EQ(match(again[0], kUuid), agent) << "the same session makes no second agent";
  EXPECT_THAT(again[1], HasSubstr(R"("agent_id": ")" + agent + "\""));
  EXPECT_EQ(again[2], R"({"kind": "response", "id": 8, "result": {"data_base64": ")" + std::string(kPngBase64) +
                          R"(", "media_type": "image/png"}})");
  EXPECT_EQ(again[3], R"({"kind": "error", "id": 9, "error": {"code": "bad_request", "message": )"
                      R"("the agent did not open this file"}})");
  // The time of computing varies, so the frame is checked by its start, its interests and its end.
  EXPECT_THAT(again[4], StartsWith(R"({"kind": "response", "id": 10, "result": {"computed_at": )"));
  // From the imported agent: its request and the image it read.
  EXPECT_THAT(again[4], HasSubstr(R"("interests": [{"evidence": [{"count": 1, "kind": "requests"}], "id": "research", )"
                                  R"("score": 1.0}, {"evidence": [{"count": 1, "kind": "design_files"}], "id": "designer", )"));
  // One session, although it was imported twice.
  EXPECT_THAT(again[4], ::testing::EndsWith(R"("sessions": 1}})"));
}

TEST_F(ClientMethodsAndConsent, TheConsentRouteRefusesWithoutAKnownHandle) {
  start();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string valid = R"({"identity":"com.example.notes","name":"Notes","control":false})";
  const std::string handle = "Authorization: Bearer " + std::string(43, 'A') + "\r\n";
  // Several cases break more than one rule, which fixes the order of the checks. The one without
  // "control" also has a foreign Origin and no authorization, yet gets 422, so the body is judged
  // before the caller. The "a browser" case sends the panel's own origin and is still refused, so
  // being same-origin does not help.
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"no JSON type", handle, valid, 415},
      {"over 2,048 bytes", json + handle, R"({"identity":")" + std::string(2100, 'x') + R"(","name":"n","control":false})",
       413},
      {"malformed", json + handle, "{", 400},
      {"control missing, before any caller check", json + "Origin: http://evil.example\r\n",
       R"({"identity":"a","name":"b"})", 422},
      {"another computer", json + handle + "X-Forwarded-For: 192.0.2.7\r\n", valid, 403},
      {"a browser", json + handle + "Origin: http://" + host() + "\r\n", valid, 403},
      {"no authorization", json, valid, 401},
      {"lower-case bearer", json + "Authorization: bearer " + std::string(43, 'A') + "\r\n", valid, 401},
      {"unknown handle", json + handle, valid, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = consent(c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Refusals of the caller carry no text, so the reply does not say which check failed. The 4xx
    // answers about the request itself are not held to this.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // Sent with no authorization or body, so the 405 shows that the method is settled before either
  // is looked at.
  Reply get = http_send(port_, "GET /internal/computer-consent HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(header_of(get, "allow"), "POST");
}

}  // namespace
}  // namespace yw::e2e
