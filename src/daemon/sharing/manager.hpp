// manager.hpp: the share manager: the one shared session of this computer, as host or guest.
// It is an actor: its state is touched only on its strand, where the handshake on both sides,
// the link's message loop, the relay of the shared agent's conversation, the one-second tick
// (deadlines and resumes) and the owner's operations all run; callers on other threads await
// the operations, which hop to the strand. Every change is published as share_changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "daemon/hub.hpp"
#include "daemon/sharing/internal/state.hpp"
#include "peer/endpoint.hpp"
#include "peer/router.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/share_params.hpp"
#include "protocol/share_state.hpp"
#include "protocol/share_wire.hpp"
#include "share/invite.hpp"
#include "share/link.hpp"
#include "share/sas.hpp"
#include "store/store.hpp"

namespace yw::daemon::sharing {

inline constexpr std::string_view kAlpn = "yarrowells-share/1";
inline constexpr std::size_t kHandshakePermits = 16;
inline constexpr std::size_t kRelayRing = 128;
// A guest's shared chat is named by this and the session id; it has no agent record.
inline constexpr std::string_view kSharedChatPrefix = "share-";

// The waits of the sharing link; tests shorten some of them.
struct Times {
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds accept_stream{10'000};
  std::chrono::milliseconds first_frame{yw::share::kFirstFrameWait};
  std::chrono::milliseconds resume{7'000};
  std::chrono::milliseconds tick{1'000};
  std::chrono::milliseconds close_delay{400};
  std::chrono::milliseconds link_lost_limit{120'000};
  std::chrono::milliseconds keep_alive{10'000};  // a third of the connection's idle limit
  std::int64_t verify_ms = 120'000;
};

// What clients are shown of a connection's path: the kind of the selected one, or of the only
// one when none is marked selected; none for any other.
std::optional<protocol::LinkPath> path_kind(const peer::PathWatcher::Snapshot& snapshot);

// What the link's keep-alive needs of its connection.
struct TendedLink {
  peer::PathWatcher paths;
  std::function<bool()> closed;
  std::function<void()> send_beat;  // the keep-alive datagram
  std::function<void(std::optional<protocol::LinkPath>)> moved{};  // the path shown now
};

// Until the link is closed: `send_beat` every `beat`, however often the paths change, and
// `moved` at each change of the path shown, with a line at each move to a direct or a relay
// path (`path` is where it starts).
Task<void> tend_link(TendedLink link, std::optional<protocol::LinkPath> path, std::chrono::milliseconds beat);

class ShareManager final : public std::enable_shared_from_this<ShareManager> {
 public:
  static std::shared_ptr<ShareManager> create(boost::asio::any_io_executor executor, peer::Endpoint endpoint,
                                              std::string_view computer_name, store::Store store, Hub hub,
                                              Times times = {});

  ShareManager(const ShareManager&) = delete;
  ShareManager& operator=(const ShareManager&) = delete;
  ~ShareManager();
  // Tests file entries into a session record of their own.
  friend struct ManagerProbe;

  // Subscribes to the hub, then starts the relay and tick tasks; both hold the manager weakly.
  void spawn_tasks();
  // Cancels every task of the manager (the handshakes, the link's, the relay, the tick) and
  // waits for their end; none starts after it.
  Task<void> stop();
  // The router's handler for the sharing protocol.
  std::shared_ptr<peer::AlpnHandler> alpn_handler();

  // The owner's operations, from any thread: each runs on the strand.
  Task<std::optional<protocol::ShareState>> state();
  Task<Result<protocol::ShareState>> invite(protocol::ShareInvite params, protocol::AgentSummary agent, bool english);
  Task<Result<protocol::ShareState>> join(std::string invite, bool english);
  Task<Result<void>> verify(protocol::ShareVerify params);
  Task<Result<protocol::ShareState>> accept(protocol::ShareAccept params);
  Task<Result<protocol::ShareState>> extend(protocol::ShareExtend params);
  Task<Result<void>> end_now();
  Task<Result<void>> dismiss();
  Task<Result<protocol::ShareState>> set_rules(protocol::ShareSetRules params);
  Task<Result<protocol::ShareLogPage>> read_log(protocol::GetShareLog params);
  Task<Result<std::vector<protocol::SharePeer>>> list_peers();
  Task<Result<std::vector<protocol::SharePeer>>> update_peer(protocol::UpdateSharePeer params);

  // Whether `agent_id` names a shared chat this computer received as a guest.
  static Result<bool> shared_chat(const store::Store& store, std::string_view agent_id);

  // The host's side of an incoming sharing connection: a join or a resume; errors are logged.
  void admit_connection(peer::Connection connection);

  // The items of a timeline event, for the relay, as the hub's would be.
  Task<void> relay_items(std::string agent_id, std::vector<protocol::TimelineItem> items);

  // Closes the link's connection with code 0, as a slow receiver's is; the reader then
  // reports the loss. False when there is no link.
  Task<bool> close_link(std::string reason);

 private:
  ShareManager(boost::asio::any_io_executor executor, peer::Endpoint endpoint, std::string computer_name,
               store::Store store, Hub hub, Times times);

  // Runs `step` on the strand and hands back what it gave.
  template <class F>
  Task<std::invoke_result_t<F&>> on_strand(F step);

  // The operations' bodies, on the strand.
  Result<protocol::ShareState> invite_here(const protocol::ShareInvite& params, const protocol::AgentSummary& agent,
                                           bool english);
  Result<void> verify_here(const protocol::ShareVerify& params);
  Result<protocol::ShareState> accept_here(const protocol::ShareAccept& params);
  Result<protocol::ShareState> extend_here(const protocol::ShareExtend& params);
  Result<void> end_here();
  Result<void> dismiss_here();
  Result<protocol::ShareState> set_rules_here(const protocol::ShareSetRules& params);
  Result<std::vector<protocol::SharePeer>> update_peer_here(const protocol::UpdateSharePeer& params);
  bool close_link_here(std::string_view reason);

  // One tick: the deadlines, then a resume when one is due.
  void tick();
  // The first tick at once, then one a period; ends with the manager.
  static Task<void> tick_task(std::weak_ptr<ShareManager> weak, std::chrono::milliseconds period);
  void relay_here(std::string_view agent_id, const std::vector<protocol::TimelineItem>& items);
  // A timeline event for the relay; nothing while the pace or a lost link holds it back.
  void relay_event(std::string_view agent_id, const std::vector<protocol::TimelineItem>& items);
  // The relay held back by the pace or a lost link goes on from the store, once a link is there.
  void release_relay();

  struct Admission;
  Task<Result<protocol::ShareState>> join_here(std::string invite, bool english);
  Task<Result<void>> admit_here(peer::Connection connection);
  struct Context;

  std::int64_t now() const { return store_.now(); }
  void broadcast(const ShareSession& session) const;
  void broadcast_none() const;

  Result<void> start_session(ShareSession& session, HandshakeOutcome outcome);
  void attach_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream);
  // The attached link `generation` moved to `path`: clients are told.
  void show_path(std::uint64_t generation, std::optional<protocol::LinkPath> path);
  Task<void> message_loop(std::shared_ptr<yw::share::IncomingChannel> incoming);
  Result<void> handle_message(ShareSession& session, protocol::Wire& message);
  void finish(ShareSession& session, protocol::ShareEndReason reason, std::optional<protocol::Where> by);
  void tell_end(ShareSession& session, protocol::ShareEndReason reason);
  void end_session(ShareSession& session, protocol::ShareEndReason reason, std::optional<protocol::Where> by);
  // Ends the session refused by this side, the other computer told so when the link takes it.
  void refuse_session(ShareSession& session);
  Result<void> send_offer(ShareSession& session);
  Result<yw::share::Bytes32> accept_digest(const ShareSession& session, const protocol::Grants& guest) const;
  Result<std::string> sign_terms(const ShareSession& session, const protocol::Grants& guest) const;
  Result<std::int64_t> extended_end(const ShareSession& session, std::uint32_t minutes) const;
  Result<void> apply_extension(ShareSession& session, const std::string& id, std::uint32_t minutes);
  Result<void> open_session(ShareSession& session, std::int64_t started_at);
  Result<void> log_opening(ShareSession& session);
  void log_end(ShareSession& session, protocol::ShareEndReason reason);
  Result<void> append_log(ShareSession& session, protocol::LogEvent event, std::string_view detail);
  Result<void> receive_log_line(ShareSession& session, const protocol::ShareLogEntry& entry);
  Result<void> file_entry(ShareSession& session, const protocol::SharedEntry& entry);
  Result<void> take_rules(ShareSession& session, const protocol::SessionRules& rules);
  Result<void> take_extend(ShareSession& session, const protocol::wire::Extend& message);
  Result<void> take_extend_reply(ShareSession& session, const protocol::wire::ExtendReply& message);
  Result<void> take_extended(ShareSession& session, const protocol::wire::Extended& message);
  void lose_link(ShareSession& session);
  Result<void> resync(ShareSession& session);
  // The link back after a loss, with what the other side may have missed sent again; the host
  // resends its chat's entries after `last_taken`, the last one the guest took.
  void resume_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream,
                   const std::optional<std::string>& last_taken);
  void resend_missed(ShareSession& session, const std::optional<std::string>& last_taken);
  bool can_resume(const ShareSession& session, std::string_view session_id, protocol::ShareSide side) const;
  void check_deadlines();
  void start_resume();
  Task<void> resume_task(peer::EndpointAddress host, std::string session_id, std::int64_t at, std::string sig,
                         yw::share::Bytes32 host_session_key, std::optional<std::string> last_entry);
  Task<Result<void>> host_join(peer::Connection connection, std::shared_ptr<LinkStream> stream, protocol::wire::Join join);
  Task<Result<void>> host_resume(peer::Connection connection, std::shared_ptr<LinkStream> stream,
                                 protocol::wire::Resume resume);
  void end_for_block(ShareSession& session);
  Task<void> relay_task(Hub::Subscription subscription);
  void resync_relay_from_store();

  boost::asio::any_io_executor executor_;
  peer::Endpoint endpoint_;
  std::string computer_name_;
  store::Store store_;
  Hub hub_;
  Times times_;
  // Every task the manager starts, each on a strand of its own within the manager's.
  TaskGroup tasks_;
  // On the strand only, as is everything below.
  std::optional<ShareSession> session_;
  std::uint64_t generation_ = 0;
  std::size_t handshakes_ = 0;
};

}  // namespace yw::daemon::sharing
