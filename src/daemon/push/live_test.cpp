// The content of live activities: clipping, the computer-wide summary with its focus and list
// of agents, one agent's content, the command rule and the sealing for one phone.
#include "daemon/push/live.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "daemon/push/crypto.hpp"
#include "protocol/b64.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::push::live {
namespace {

// The id is worked into each text, so an expected value shows which agent it came from: "b" gives
// "name b", "cmd b" and "r-b".
protocol::AgentSummary agent(std::string id, std::int64_t updated_at = 1, bool waiting = false,
                             protocol::PermissionKind kind = protocol::PermissionKind::kQuestion) {
  auto a = store::testing::make_agent(id, updated_at);
  a.status = protocol::AgentStatus::kRunning;
  a.short_name = "name " + id;
  if (waiting) a.attention = protocol::Attention{.request_id = "r-" + id, .kind = kind, .title = "cmd " + id};
  return a;
}

// Keeps the order of the list, so comparisons check the sorting as well as the selection.
std::vector<std::string> entry_ids(const Content& c) {
  std::vector<std::string> ids;
  for (const auto& e : c.sealed.agents) ids.push_back(e.id);
  return ids;
}

TEST(LiveContent, ClipText) {
  EXPECT_EQ(clip_text("  a\n\n b  ", 24), "a b");
  // One character over the limit: 23 are kept and the ellipsis is the 24th. The next case fits
  // exactly and stays whole.
  EXPECT_EQ(clip_text(std::string(25, 'x'), 24), std::string(23, 'x') + "…");
  EXPECT_EQ(clip_text(std::string(24, 'x'), 24), std::string(24, 'x'));
}

TEST(LiveContent, ComputerWideCountsFocusAndAgents) {
  const std::vector<protocol::AgentSummary> three = {agent("a"), agent("b", 1, true), agent("c")};
  // b waits and so leads the list despite having no start; c at 5 then comes before a at 10,
  // giving b, c, a.
  const std::unordered_map<std::string, double> times = {{"a", 10}, {"c", 5}};
  Content c = content_state({.agents = &three, .computer_name = "box", .started = 100, .start_times = &times});
  EXPECT_EQ(*c.state.find_string("phase"), "question");
  EXPECT_EQ(*c.state.find("runningCount"), json::Value(2));
  EXPECT_EQ(*c.state.find("waitingCount"), json::Value(1));
  EXPECT_EQ(*c.state.find_string("agent"), "b");
  EXPECT_EQ(*c.state.find_string("request"), "r-b");
  EXPECT_EQ(entry_ids(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(c.sealed.agents[0].waiting, true);
  EXPECT_EQ(c.sealed.agents[0].started, std::nullopt) << "no start time in the table";
  EXPECT_EQ(c.sealed.command, "cmd b");

  // Five that do not wait: the three earliest starts; one without a start only fills up.
  const std::vector<protocol::AgentSummary> five = {agent("v"), agent("w"), agent("x"), agent("y"), agent("z")};
  // y at 1 and w at 3 lead. v, x and z have no start and tie, so the stable sort keeps list order
  // and v takes the third place.
  const std::unordered_map<std::string, double> some = {{"w", 3}, {"y", 1}};
  c = content_state({.agents = &five, .computer_name = "box", .started = 1, .start_times = &some});
  EXPECT_EQ(entry_ids(c), (std::vector<std::string>{"y", "w", "v"}));
  EXPECT_EQ(c.state.find("agent"), nullptr) << "several agents and none waits: no focus";
  EXPECT_EQ(c.sealed.title, std::nullopt);

  const std::vector<protocol::AgentSummary> one = {agent("solo")};
  // A single agent becomes the focus without waiting, and the NaN start must come out as null.
  c = content_state({.agents = &one, .computer_name = "box", .started = NAN});
  EXPECT_EQ(*c.state.find_string("agent"), "solo");
  EXPECT_EQ(c.sealed.title, "name solo");
  EXPECT_TRUE(c.state.find("started")->is_null());

  // Ending: the outcome's phase and zero counts.
  const auto about = agent("a");
  // The same three agents are passed, yet b, which still waits, adds nothing to the counts, and
  // the named agent comes from `about`.
  c = content_state({.agents = &three, .computer_name = "box", .started = 1, .ended = true,
                     .outcome = Ending::kFailed, .about = &about});
  EXPECT_EQ(*c.state.find_string("phase"), "failed");
  EXPECT_EQ(*c.state.find("waitingCount"), json::Value(0));
  EXPECT_EQ(*c.state.find_string("agent"), "a");
}

TEST(LiveContent, AgentContentAndTheCommandRule) {
  auto a = agent("a", 1, true, protocol::PermissionKind::kTool);
  // 200 characters against the limit of 160: 159 are kept plus the ellipsis, which is why the
  // check below counts characters and not bytes.
  const std::string command(200, 'c');
  a.attention->title = command;
  a.attention->command_len = 200;
  a.progress = protocol::Progress{2, 5};
  Content c = agent_content_state(a, 42.0, "box", false, Ending::kNone);
  EXPECT_EQ(*c.state.find_string("phase"), "permission");
  EXPECT_EQ(*c.state.find("done"), json::Value(2));
  EXPECT_EQ(*c.state.find("total"), json::Value(5));
  EXPECT_EQ(*c.state.find_string("request"), "r-a");
  ASSERT_TRUE(c.sealed.command);
  EXPECT_EQ(text::count_scalars(*c.sealed.command), 160u);
  EXPECT_TRUE(c.sealed.command->ends_with("…"));
  EXPECT_EQ(c.sealed.command_changed, true);

  // The title is still cut to 160, but with no length to go with it the changed flag must stay
  // unset.
  a.attention->command_len.reset();
  c = agent_content_state(a, std::nullopt, "box", false, Ending::kNone);
  EXPECT_EQ(c.sealed.command_changed, std::nullopt) << "no reported length";
  // No start was passed, so the clock supplies it; the tolerance of 5 seconds allows for time
  // passing between the two readings.
  const double started = *c.state.find("started")->if_f64();
  EXPECT_EQ(started, std::floor(started)) << "the current time in whole seconds";
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 5);

  // The error status must win over the kCompleted passed in. The attention is still set on the
  // agent, so the missing request shows that an ended activity drops it.
  a.status = protocol::AgentStatus::kError;
  c = agent_content_state(a, 1.0, "box", true, Ending::kCompleted);
  EXPECT_EQ(*c.state.find_string("phase"), "failed");
  EXPECT_EQ(c.state.find("request"), nullptr);
}

TEST(LiveContent, SealingForAPhoneThatOpensSealedContent) {
  const std::vector<protocol::AgentSummary> one = {agent("a", 1, true)};
  Content c = content_state({.agents = &one, .computer_name = "box", .started = 7});
  store::PushTarget phone;
  // 32 bytes in base64, the length a content key must have to decode.
  phone.content_key = encoding::base64_encode(std::string(32, 'K'));
  phone.live_sealed = true;
  json::Value out = sealed_payload(c.state, c.sealed, phone);
  EXPECT_EQ(out.find("agent"), nullptr);
  EXPECT_EQ(out.find("request"), nullptr);
  EXPECT_EQ(*out.find_string("phase"), "question");
  ASSERT_TRUE(out.find_string("sealed"));
  auto sealed = encoding::base64_decode(*out.find_string("sealed"));
  ASSERT_TRUE(sealed);
  // c.sealed itself lacks request, agent and phase, because content_state puts them in the clear
  // state. sealed_payload fills them in on its own copy, so the encrypted JSON is longer by
  // exactly this text. They are the last fields described, hence the leading comma and this order.
  // The other 28 bytes are what sealing adds to the text.
  EXPECT_EQ(sealed->size(), json::to_text(c.sealed).size() + 28 + std::string(R"(,"request":"r-a","agent":"a","phase":"question")").size());

  phone.live_sealed = false;
  // With a key that does not decode and live_sealed off, the clear fields stay and no sealed part
  // is added.
  phone.content_key = "not a key";
  out = sealed_payload(c.state, c.sealed, phone);
  EXPECT_EQ(*out.find_string("agent"), "a");
  EXPECT_EQ(out.find("sealed"), nullptr);
}

}  // namespace
}  // namespace yw::daemon::push::live
