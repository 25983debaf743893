// test_records.hpp: small agent records and timeline items for the store's tests.
#pragma once

#include <string>
#include <string_view>

#include "protocol/agent_summary.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::store::testing {

// The texts derive from the id: "a1" gets the title "title of a1" and the folder "/work/a1".
// Creation time is fixed at 1, so a test that needs agents of different age passes `updated_at`.
inline protocol::AgentSummary make_agent(std::string_view id, std::int64_t updated_at = 1) {
  protocol::AgentSummary agent;
  agent.id = std::string(id);
  agent.title = "title of " + std::string(id);
  agent.cwd = "/work/" + std::string(id);
  agent.mode = protocol::AccessMode::kAsk;
  agent.status = protocol::AgentStatus::kIdle;
  agent.created_at = 1;
  agent.updated_at = updated_at;
  return agent;
}

// `seq` also becomes `pos`, as for an item on its first write. A test that needs the two to differ
// sets `pos` on the result.
inline protocol::TimelineItem make_item(std::string_view agent_id, std::string_view id,
                                        std::uint64_t seq, protocol::ItemKind kind) {
  protocol::TimelineItem item;
  item.id = std::string(id);
  item.agent_id = std::string(agent_id);
  item.seq = seq;
  item.pos = seq;
  item.turn_id = "t1";
  item.created_at = 100;
  item.updated_at = 100;
  item.kind = std::move(kind);
  return item;
}

inline protocol::ItemKind user_text(std::string_view text) {
  return protocol::item::UserMessage{.text = std::string(text), .image_count = 0, .source = {}};
}

inline protocol::ItemKind assistant_text(std::string_view text, bool streaming = false) {
  return protocol::item::AssistantMessage{.text = std::string(text), .streaming = streaming};
}

// Streams by default, unlike assistant_text, which is finished unless told otherwise.
inline protocol::ItemKind reasoning_text(std::string_view text = "thinking", bool streaming = true) {
  return protocol::item::Reasoning{.text = std::string(text), .streaming = streaming};
}

// The turn's end with default fields; turn_usage gives one with token counts and cost.
inline protocol::ItemKind turn_ended() { return protocol::TurnSummary{}; }

// A call that reads `path`.
inline protocol::ItemKind read_call(std::string_view path,
                                    protocol::ToolStatus status = protocol::ToolStatus::kCompleted) {
  protocol::ToolCall call;
  // Derived from the path, so two reads of one path share a call id.
  call.call_id = "c-" + std::string(path);
  call.name = "Read";
  call.status = status;
  call.detail = protocol::tool::Read{.path = std::string(path)};
  return call;
}

// A nullopt stays absent in the summary, which is not the same as a count of 0. The result
// converts to an ItemKind, so it can be passed to make_item.
inline protocol::TurnSummary turn_usage(std::optional<std::uint64_t> input,
                                        std::optional<std::uint64_t> output,
                                        std::optional<double> cost) {
  protocol::TurnSummary summary;
  summary.input_tokens = input;
  summary.output_tokens = output;
  summary.cost_usd = cost;
  return summary;
}

}  // namespace yw::store::testing
