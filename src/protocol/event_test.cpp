#include "protocol/event.hpp"

#include <gtest/gtest.h>

#include "protocol/records_test_support.hpp"
#include "protocol/server_frame.hpp"

namespace yw::protocol {
namespace {

ServerInfo sample_info() {
  return ServerInfo{.protocol = 1, .version = "1.0.0", .hostname = "desk", .home_dir = "/home/u",
                    .started_at = 100, .features = {"text_delta_offsets"}, .owner_name = "Ada",
                    .push_sender_key = std::nullopt, .default_mode = std::nullopt};
}

AgentSummary sample_agent() {
  AgentSummary a;
  a.id = "a1";
  a.provider = ProviderId::codex();
  a.title = "Fix";
  a.cwd = "/w";
  a.mode = AccessMode::kAuto;
  a.status = AgentStatus::kRunning;
  a.created_at = 1;
  a.updated_at = 2;
  a.usage.turns = 1;
  return a;
}

TimelineItem sample_item() {
  TimelineItem item;
  item.id = "i1";
  item.agent_id = "a1";
  item.seq = 3;
  item.pos = 1;
  item.created_at = 10;
  item.updated_at = 11;
  item.kind = item::AssistantMessage{.text = "hi", .streaming = true};
  return item;
}

Job sample_job() {
  Job job;
  job.id = "j1";
  job.spec.name = "nightly";
  job.spec.enabled = true;
  job.spec.action = ShellAction{.command = "make", .cwd = std::nullopt};
  job.created_at = 5;
  job.updated_at = 6;
  return job;
}

TEST(Event, ThirteenKindsInDeclarationOrder) {
  const std::string_view types[] = {"away_changed", "hello", "agent_upsert", "agent_removed", "timeline",
                                    "text_delta", "job_upsert", "job_removed", "job_run_upsert",
                                    "devices_changed", "pairing_changed", "update_changed", "share_changed"};
  ASSERT_EQ(std::variant_size_v<Event::Body>, std::size(types));
  DeviceInfo phone{.id = "d1", .name = "Phone", .platform = "ios", .paired_at = 7, .last_seen_at = std::nullopt,
                   .online = true, .role = DeviceRole::kApprove, .approval_key_weak = std::nullopt, .stale = false};
  JobRun run{.id = "r1", .job_id = "j1", .trigger = RunTrigger::kManual, .status = RunStatus::kSucceeded,
             .started_at = 8, .finished_at = 9, .agent_id = std::nullopt, .exit_code = 0,
             .output = "ok", .error = std::nullopt};
  struct Case {
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {Event::AwayChanged{"d1", AwayStatus{.state = std::nullopt, .auto_allowed = {1, 2}, .waiting = 3, .done = 4, .stopped = 5}},
       R"({"type":"away_changed","device_id":"d1","status":{"state":null,"auto_allowed":{"edits":1,"tests":2},"waiting":3,"done":4,"stopped":5}})"},
      {Event::Hello{sample_info()},
       R"({"type":"hello","info":{"protocol":1,"version":"1.0.0","hostname":"desk","home_dir":"/home/u","started_at":100,)"
       R"("features":["text_delta_offsets"],"owner_name":"Ada","push_sender_key":null}})"},
      {Event::AgentUpsert{sample_agent()},
       R"({"type":"agent_upsert","agent":{"id":"a1","provider":"codex","title":"Fix","cwd":"/w","model":null,)"
       R"("effort":null,"mode":"auto","status":"running","session_ref":null,"preview":null,"last_error":null,)"
       R"("job_id":null,"created_at":1,"updated_at":2,"archived_at":null,"usage":{"input_tokens":0,)"
       R"("output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,)"
       R"("progress":null,"queued":[]}})"},
      {Event::AgentRemoved{"a1"}, R"({"type":"agent_removed","agent_id":"a1"})"},
      {Event::Timeline{"a1", {}}, R"({"type":"timeline","agent_id":"a1","items":[]})"},
      {Event::Timeline{"a1", {sample_item()}},
       R"({"type":"timeline","agent_id":"a1","items":[)" + sample_item().serialize() + "]}"},
      {Event::TextDelta{"a1", "i1", 18446744073709551615u, 4294967295u, "x\n"},
       R"({"type":"text_delta","agent_id":"a1","item_id":"i1","seq":18446744073709551615,"offset":4294967295,"delta":"x\n"})"},
      {Event::JobUpsert{sample_job()}, R"({"type":"job_upsert","job":)" + json::to_text(sample_job()) + "}"},
      {Event::JobRemoved{"j1"}, R"({"type":"job_removed","job_id":"j1"})"},
      {Event::JobRunUpsert{run}, R"({"type":"job_run_upsert","run":)" + json::to_text(run) + "}"},
      {Event::DevicesChanged{}, R"({"type":"devices_changed","devices":[]})"},
      {Event::DevicesChanged{{phone}},
       R"({"type":"devices_changed","devices":[{"id":"d1","name":"Phone","platform":"ios","paired_at":7,)"
       R"("last_seen_at":null,"online":true,"role":"approve"}]})"},
      {Event::PairingChanged{}, R"({"type":"pairing_changed","pending":null})"},
      {Event::PairingChanged{PendingDevice{"p1", "d2", "Pad", "ios", "123 456", 99}},
       R"({"type":"pairing_changed","pending":{"id":"p1","device_id":"d2","name":"Pad","platform":"ios","number":"123 456","expires_at":99}})"},
      {Event::UpdateChanged{UpdateInfo{.current = "1.0.0", .last = UpdateOutcome{"updated", "1.0.0", "1.1.0", 12}}},
       R"({"type":"update_changed","update":{"current":"1.0.0","enabled":false,"status":"idle","latest":null,)"
       R"("checked_at":null,"message":null,"requested":false,)"
       R"("last":{"result":"updated","from":"1.0.0","to":"1.1.0","at":12}}})"},
      {Event::ShareChanged{}, R"({"type":"share_changed","share":null})"},
      // Every one of the 26 keys, absent values as null.
      {Event::ShareChanged{ShareState{}},
       R"({"type":"share_changed","share":{"session_id":"","side":"host","stage":"inviting","agent_id":null,"computer_name":"","folder":"","host_folder":"","invite":null,"peer":null,"sas":null,"key_change":null,"rules":{"version":1,"text":"","updated_at":0},"here":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"},"there":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"},"duration":"hour","started_at":null,"ends_at":null,"link":{"connected":false,"path":null,"latency_ms":null,"down_since":null},"extension":null,"agent_here":null,"agent_there":null,"repo_here":null,"repo_there":null,"protections":null,"ended":null,"ended_by":null}})"},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.event.serialize(), c.want);
    EXPECT_EQ(ServerFrame(ServerFrame::Event{c.event}).serialize(), R"({"kind":"event","event":)" + c.want + "}");
    // Kinds come in declaration order; some appear twice.
    while (index < std::size(types) && types[index] != c.event.type()) ++index;
    EXPECT_LT(index, std::size(types)) << c.event.type();
    test::expect_round_trip(c.event);
  }
}

TEST(Event, SameRecordSortedInAReplyDeclaredInAnEvent) {
  AgentSummary agent = sample_agent();
  agent.short_name = "fix";
  agent.attention = Attention{.command_len = std::nullopt, .digest = std::nullopt, .request_id = "r",
                              .kind = PermissionKind::kPlan, .tool_name = "Plan", .title = "Plan?", .option_count = 2};
  agent.progress = Progress{2, 5};
  agent.queued = {QueuedMessage{"q1", "next", 1, 3}};
  agent.background = {BackgroundTask{.id = "b1", .kind = "shell", .description = "tests", .started_at = 4}};
  std::string event = Event(Event::AgentUpsert{agent}).serialize();
  EXPECT_EQ(event,
            R"({"type":"agent_upsert","agent":{"id":"a1","provider":"codex","title":"Fix","short_name":"fix","cwd":"/w",)"
            R"("model":null,"effort":null,"mode":"auto","status":"running","session_ref":null,"preview":null,)"
            R"("last_error":null,"job_id":null,"created_at":1,"updated_at":2,"archived_at":null,)"
            R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},)"
            R"("attention":{"request_id":"r","kind":"plan","tool_name":"Plan","title":"Plan?","option_count":2},)"
            R"("activity":null,"progress":[2,5],"queued":[{"id":"q1","text":"next","image_count":1,"created_at":3}],)"
            R"("background":[{"id":"b1","kind":"shell","description":"tests","started_at":4}]}})");
  EXPECT_EQ(ServerFrame::response(4, agent).serialize(),
            R"({"kind":"response","id":4,"result":{"activity":null,"archived_at":null,)"
            R"("attention":{"kind":"plan","option_count":2,"request_id":"r","title":"Plan?","tool_name":"Plan"},)"
            R"("background":[{"description":"tests","id":"b1","kind":"shell","started_at":4}],"created_at":1,)"
            R"("cwd":"/w","effort":null,"id":"a1","job_id":null,"last_error":null,"mode":"auto","model":null,)"
            R"("preview":null,"progress":[2,5],"provider":"codex",)"
            R"("queued":[{"created_at":3,"id":"q1","image_count":1,"text":"next"}],"session_ref":null,)"
            R"("short_name":"fix","status":"running","title":"Fix","updated_at":2,)"
            R"("usage":{"cache_read_tokens":0,"cost_usd":0.0,"input_tokens":0,"output_tokens":0,"turns":1}}})");
  // The hello greeting and the server.info reply carry the same record in the two orders.
  EXPECT_TRUE(Event(Event::Hello{sample_info()}).serialize().starts_with(R"({"type":"hello","info":{"protocol":1,)"));
  EXPECT_TRUE(ServerFrame::response(1, sample_info()).serialize().starts_with(
      R"({"kind":"response","id":1,"result":{"features":["text_delta_offsets"],"home_dir":)"));
}

}  // namespace
}  // namespace yw::protocol
