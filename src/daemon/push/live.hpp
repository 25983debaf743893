// live.hpp: what a live activity on a phone's lock screen shows: the computer-wide activity
// (how many agents run and wait, which one needs the owner) and one per agent. The parts that
// name agents, requests and commands travel sealed with the phone's content key; the phase
// and the counts stay readable. Pure builders: the notifier decides when to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/turn_summary.hpp"
#include "store/push.hpp"

namespace yw::daemon::push::live {

inline constexpr std::string_view kComputerKey = "computer";

// An entry of the computer-wide activity's list of agents.
struct AgentEntry {
  std::string id{};
  std::optional<std::string> title{};
  std::optional<std::string> provider{};
  std::optional<std::string> kind{};
  std::optional<std::string> target{};
  std::optional<json::Value> started{};  // a number, or null when not finite
  std::optional<bool> waiting{};         // only ever true
  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

// The fields that are sealed for phones that can open them.
struct Sealed {
  std::optional<bool> command_changed{};
  std::optional<std::uint64_t> command_len{};
  std::optional<std::string> digest{};
  std::optional<std::uint8_t> away_mode{};
  std::optional<std::string> away_label{};
  std::optional<std::string> waiting_line{};
  std::optional<std::string> title{};
  std::optional<std::string> computer{};
  std::optional<std::string> kind{};
  std::optional<std::string> target{};
  std::optional<std::string> command{};
  std::optional<std::string> provider{};
  std::vector<AgentEntry> agents{};
  std::optional<std::string> summary{};
  std::optional<std::string> request{};
  std::optional<std::string> agent{};
  std::optional<std::string> phase{};
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

struct Content {
  json::Value state{};  // the clear content state, an object
  Sealed sealed{};
  friend bool operator==(const Content&, const Content&) = default;
};

enum class Ending { kNone, kCompleted, kFailed, kStopped };

struct LastTurn {
  std::string agent_id{};
  std::optional<std::uint64_t> duration_ms{};
  std::size_t files = 0;
  protocol::TurnOutcome outcome = protocol::TurnOutcome::kCompleted;
};

// Unicode white space collapsed; longer than `limit` characters, the first limit-1 and "…".
std::string clip_text(std::string_view text, std::size_t limit);

// The name an agent without one goes by: from its folder and creation time.
std::string derived_name(const protocol::AgentSummary& agent);

// The agent's name on the computer-wide activity: the names table's, its stored one, or one
// derived from its folder and creation time; 24 characters at most.
std::string agent_line(const protocol::AgentSummary& agent, const std::unordered_map<std::string, std::string>& names);

// `command` clipped to 160; `command_changed` only when a length is given and clipping changed it.
void set_command(Sealed& target, std::string_view command, std::optional<std::uint64_t> length);

struct ComputerInputs {
  const std::vector<protocol::AgentSummary>* agents = nullptr;
  const std::unordered_map<std::string, std::string>* names = nullptr;
  std::string_view computer_name{};
  double started = 0;
  bool ended = false;
  std::optional<std::string> event_agent{};  // the agent the triggering event concerns
  Ending outcome = Ending::kNone;
  const protocol::AgentSummary* about = nullptr;  // the agent the ending update is about
  std::optional<std::string> focus{};
  const std::unordered_map<std::string, double>* start_times = nullptr;
};
Content content_state(const ComputerInputs& in);

Content agent_content_state(const protocol::AgentSummary& agent, std::optional<double> started,
                            std::string_view computer_name, bool ended, Ending outcome);

// The request part of a notification's live update: the agent's current command when it still
// waits on the recorded request, else the recorded one.
void update_attention_entry(Sealed& target, const std::optional<protocol::Attention>& current,
                            const std::optional<std::string>& request_id, const std::optional<std::string>& digest,
                            std::string_view command, std::optional<std::uint64_t> command_len);

// The content state for one phone: the sealed part added under "sealed" when its key reads;
// "request" and "agent" removed for a phone that opens sealed live content.
json::Value sealed_payload(const json::Value& state, Sealed sealed, const store::PushTarget& phone);

}  // namespace yw::daemon::push::live

namespace yw::json {

template <> struct Describe<daemon::push::live::AgentEntry> {
  using T = daemon::push::live::AgentEntry;
  static constexpr std::string_view name = "LiveAgentEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title, Default{}, OmitWhenNone{}),
      field("provider", &T::provider, Default{}, OmitWhenNone{}),
      field("kind", &T::kind, Default{}, OmitWhenNone{}),
      field("target", &T::target, Default{}, OmitWhenNone{}),
      field("started", &T::started, Default{}, OmitWhenNone{}),
      field("waiting", &T::waiting, Default{}, OmitWhenNone{}),
  };
};

template <> struct Describe<daemon::push::live::Sealed> {
  using T = daemon::push::live::Sealed;
  static constexpr std::string_view name = "LiveSealed";
  static constexpr auto fields = std::tuple{
      field("command_changed", &T::command_changed, Default{}, OmitWhenNone{}),
      field("command_len", &T::command_len, Default{}, OmitWhenNone{}),
      field("digest", &T::digest, Default{}, OmitWhenNone{}),
      field("away_mode", &T::away_mode, Default{}, OmitWhenNone{}),
      field("away_label", &T::away_label, Default{}, OmitWhenNone{}),
      field("waiting_line", &T::waiting_line, Default{}, OmitWhenNone{}),
      field("title", &T::title, Default{}, OmitWhenNone{}),
      field("computer", &T::computer, Default{}, OmitWhenNone{}),
      field("kind", &T::kind, Default{}, OmitWhenNone{}),
      field("target", &T::target, Default{}, OmitWhenNone{}),
      field("command", &T::command, Default{}, OmitWhenNone{}),
      field("provider", &T::provider, Default{}, OmitWhenNone{}),
      field("agents", &T::agents, Default{}, OmitWhenEmpty{}),
      field("summary", &T::summary, Default{}, OmitWhenNone{}),
      field("request", &T::request, Default{}, OmitWhenNone{}),
      field("agent", &T::agent, Default{}, OmitWhenNone{}),
      field("phase", &T::phase, Default{}, OmitWhenNone{}),
  };
};

}  // namespace yw::json
