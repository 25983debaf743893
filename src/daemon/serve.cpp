#include "daemon/serve.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/process.hpp"
#include "agent/providers.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/cli.hpp"
#include "daemon/host/blocking_pool.hpp"
#include "daemon/host/launcher.hpp"
#include "daemon/host/system_info.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/password.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "daemon/jobs/manager_agents.hpp"
#include "daemon/agents/git_tracking.hpp"
#include "daemon/host/folders.hpp"
#include "daemon/methods/jobs.hpp"
#include "daemon/methods/away_methods.hpp"
#include "daemon/away/periods.hpp"
#include "daemon/push/senders.hpp"
#include "protocol/event.hpp"
#include "daemon/methods/basic_methods.hpp"
#include "daemon/methods/host.hpp"
#include "daemon/methods/screen_methods.hpp"
#include "daemon/methods/agent_files_methods.hpp"
#include "daemon/methods/provider_methods.hpp"
#include "daemon/methods/share_methods.hpp"
#include "daemon/methods/trust_methods.hpp"
#include "daemon/methods/agent_methods.hpp"
#include "daemon/methods/approval_methods.hpp"
#include "daemon/methods/device_methods.hpp"
#include "daemon/phone/link.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/sharing/manager.hpp"
#include "daemon/screen/stream.hpp"
#include "daemon/methods/update_methods.hpp"
#include "daemon/methods/push_methods.hpp"
#include "daemon/push/key_file.hpp"
#include "daemon/push/notifier.hpp"
#include "daemon/push/service.hpp"
#include "core/text.hpp"
#include "peer/tls/identity.hpp"
#include "daemon/release_notes/release_notes.hpp"
#include "daemon/update/updater.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/http/websocket.hpp"
#include "daemon/session/session.hpp"
#include "daemon/providers_config.hpp"
#include "daemon/startup.hpp"
#include "daemon/state.hpp"
#include "daemon/store_settings.hpp"
#include "p2p/keystore.hpp"
#include "p2p/relay.hpp"
#include "peer/endpoint.hpp"
#include "platform/open_files.hpp"
#include "platform/process_tree.hpp"
#include "platform/user.hpp"
#include "store/store.hpp"

namespace yw::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarro_wells";
constexpr std::string_view kKeysRequiredAfter = "devices.keys_required_after";
// Replies being written or waiting for their writer, across every connection (as large
// inbound messages have their own 128 MiB): forty pages of 2 MiB fit at once.
constexpr std::size_t kRepliesInFlight = 128 * 1024 * 1024;

template <class T>
Result<void> done_or(Result<T>& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

agent::ProviderTables provider_tables(const config::ProvidersConfig& c) {
  agent::ProviderTables t;
  t.claude = {.binary = c.claude.binary, .env = c.claude.env};
  t.codex = {.binary = c.codex.binary, .env = c.codex.env};
  for (const auto& e : c.acp)
    t.acp.push_back({.id = e.id, .name = e.name, .command = e.command, .args = e.args, .env = e.env});
  return t;
}

// What the service builds at start-up and keeps until it ends, in the order it is built.
// Each step fills its part or returns the error that ends start-up.
class Startup final {
 public:
  Startup(asio::io_context& io, std::shared_ptr<host::BlockingPool> pool, fs::path data_dir)
      : io_(io), pool_(pool), blocking_(pool->executor()), data_dir_(std::move(data_dir)) {}

  Result<void> open_store() {
    auto opened = store::Store::open(paths::db_file(data_dir_));
    if (opened) store_ = std::move(*opened);
    return done_or(opened);
  }

  // The cut-off after which phones must sign their approvals; set once, on the first start.
  Result<void> keep_keys_required_after() {
    auto current = store_->get_setting(kKeysRequiredAfter);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) return {};
    return store_->set_setting(kKeysRequiredAfter, std::to_string(store::now_ms()));
  }

  Result<void> load_config() {
    config::StoreSettings settings(*store_);
    auto loaded = config::load_or_init(paths::config_file(data_dir_), settings);
    if (loaded) config_ = std::move(*loaded);
    return done_or(loaded);
  }

  Result<void> close_stale_agents() {
    auto closed = store_->close_stale_agents();
    if (closed && *closed > 0)
      log::info(kTarget, fmt::format("{} agent(s) from the previous run are now closed (resumable)", *closed));
    return done_or(closed);
  }

  Result<void> purge_expired_sessions() { return store_->purge_expired_auth_sessions(); }

  // Marks a new version for the phones' announcement and records the running one.
  Result<void> announce_release() { return release_notes::announce_once(*store_); }

  // Only a warning: the panel cannot be signed into until a password is set.
  Result<void> warn_without_password() {
    if (!auth::has_password(*store_))
      log::warn(kTarget, "no panel password set; run `yarro-wells set-password` before signing in");
    return {};
  }

  // Finds every agent program and its version; waits for the version probes, which run on
  // the blocking pool.
  Task<Result<void>> set_up_providers() {
    (void)config::checked_acp_ids(config_->providers);  // warns about the entries it drops
    providers_ = co_await agent::providers::set_up(provider_tables(config_->providers), *store_, blocking_);
    co_return Result<void>{};
  }

  Result<void> build_daemon_state() {
    daemon_ = std::make_shared<DaemonState>(
        DaemonState{.config = *config_, .providers = providers_, .store = *store_, .hub = Hub()});
    daemon_->agents.blocking = std::make_shared<const asio::any_io_executor>(blocking_);
    daemon_->agents.tracking = agents::git_change_tracking(blocking_);
    daemon_->agents.trust = agents::store_trusted_commands();
    return {};
  }

  // The agent manager; the shared state links to it once.
  Result<void> build_agent_manager() {
    agent_manager_ = agents::AgentManager::make(daemon_, io_.get_executor());
    return {};
  }

  // Built now, started once the listener is bound.
  Result<void> build_routine_service() {
    jobs_ = jobs::JobScheduler::create(
        io_.get_executor(),
        jobs::JobSchedulerDeps{.store = *store_,
                               .hub = daemon_->hub,
                               .routine_max_mode = config_->routine_max_mode,
                               .system_env = [providers = providers_] { return providers->system_env(); },
                               .agents = jobs::manager_agents(daemon_),
                               .is_too_broad_folder =
                                   [](const std::string& folder) { return system::is_too_broad_folder(folder); }});
    return {};
  }

  // Detection and model lists go on in the background for the service's life. On a strand:
  // the probes race their steps against time limits with `||`, whose branches run on the
  // caller's executor and must never run beside each other or beside the caller.
  Result<void> start_provider_refresh() {
    // Unowned on purpose: it lasts as long as the service and ends with the process, which
    // never tears its runtime down (run_serve).
    asio::co_spawn(asio::make_strand(io_), agent::providers::refresh_task(providers_), asio::detached);
    return {};
  }

  Result<void> read_host_name() {
    host_name_ = host_name();
    computer_name_ = computer_name(host_name_);
    return {};
  }

  // The phone link's endpoint: pairings left waiting by the previous run are forgotten, the
  // stored identity is loaded (made on the first start), and the endpoint is bound.
  Task<Result<void>> bind_peer_endpoint() {
    if (auto cleared = store_->clear_pending_devices(); !cleared) co_return cleared;
    auto key = p2p::load_secret_key(*store_);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto discovery = store_->get_setting("p2p.dare_discovery");
    if (!discovery) co_return std::unexpected(std::move(discovery.error()));
    const bool lookup = *discovery && **discovery == "true";
    peer::Builder builder =
        p2p::relay::endpoint_builder(lookup).secret_key(std::move(*key)).alpns({std::string(phone::kAlpn)});
    auto bound = co_await peer::Endpoint::bind(std::move(builder));
    if (!bound) co_return fail("cannot start the P2P endpoint", Error(bound.error().to_string()));
    // On a strand: the watchdog races its waits with `||`. It ends when the endpoint closes.
    relay_watchdog_ = p2p::relay::spawn_watchdog(*bound, asio::make_strand(io_));
    log::info("yarro_wells::p2p", "P2P endpoint ready", {{"id", bound->id().to_string()}});
    // The offer's address is the link's endpoint, which exists once the link does.
    auto link = std::make_shared<std::weak_ptr<phone::PhoneLink>>();
    pairing_ = std::make_shared<phone::Pairing>(phone::PairingOptions{
        .store = *store_,
        .computer_id = bound->id().bytes(),
        .computer_name = computer_name_,
        .address = [link, id = bound->id()](std::chrono::milliseconds wait) -> Task<peer::EndpointAddress> {
          auto live = link->lock();
          if (!live) co_return peer::EndpointAddress{id, {}};
          co_return co_await live->address_when_online(wait);
        }});
    phone_link_ = std::make_shared<phone::PhoneLink>(*store_, std::move(*bound), computer_name_, pairing_);
    *link = phone_link_;
    co_return Result<void>{};
  }

  // Sharing is on unless the setting says exactly "false"; it serves on the phone link's endpoint.
  Result<void> build_share_manager() {
    auto enabled = store_->get_setting("share.enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (*enabled && **enabled == "false") return {};
    share_ = sharing::ShareManager::create(asio::make_strand(io_), phone_link_->endpoint(), computer_name_, *store_,
                                           daemon_->hub);
    return {};
  }

  // Push is off when no gateway is configured: no key file is read or made, no sender.
  Result<void> build_push() {
    const std::string url(text::trim(config_->push_gateway_url));
    std::shared_ptr<const push::PushSender> sender;
    std::string computer_id;
    if (!url.empty()) {
      auto seed = push::init_sender(data_dir_ / "push_key", *store_);
      if (!seed) return std::unexpected(std::move(seed.error()));
      log::info(kTarget, "push notifications enabled", {{"gateway", url}});
      auto made = push::PushSender::create(url, *seed);
      std::ranges::fill(*seed, std::uint8_t{0});
      if (!made) return std::unexpected(std::move(made.error()));
      sender = std::move(*made);
      // The computer's id is its peer identity, which the endpoint was bound with; the seals name it.
      computer_id = phone_link_->endpoint().id().to_string();
    }
    push_computer_id_ = computer_id;
    push_ = push::PushService::create(push::PushServiceOptions{.store = *store_,
                                                               .sender = std::move(sender),
                                                               .computer_id = std::move(computer_id),
                                                               .computer_name = computer_name_,
                                                               .executor = io_.get_executor(),
                                                               .back_online = [this] {
                                                                 if (notifier_ && push_)
                                                                   notify::send_back_online(*notifier_, *push_);
                                                               }});
    push_->spawn_heartbeat();
    return {};
  }

  // Fed by the hub from here on; it delivers only when push is on.
  Result<void> build_notifier() {
    away::PeriodHooks hooks;
    hooks.refresh = [push = push_] {
      if (push) push->wake();
    };
    hooks.publish = [daemon = daemon_](const std::string& device, const protocol::AwayStatus& status) {
      daemon->hub.publish(protocol::Event(protocol::Event::AwayChanged{.device_id = device, .status = status}));
    };
    away_ = std::make_shared<away::Periods>(*store_, std::move(hooks));
    std::unordered_map<std::string, std::string> names;
    for (const auto& info : providers_->list())
      if (info.name) names.insert_or_assign(std::string(info.provider.text()), *info.name);
    notifier_ = push::Notifier::create(push::NotifierOptions{.store = *store_,
                                                             .hub = daemon_->hub,
                                                             .push = push_,
                                                             .computer_id = push_computer_id_,
                                                             .computer_name = computer_name_,
                                                             .provider_names = std::move(names),
                                                             .executor = io_.get_executor(),
                                                             .away_mode = notify::away_mode_hook(away_),
                                                             .low_disk = notify::low_disk_hook(),
                                                             .on_event = notify::event_hook(),
                                                             .on_minute = notify::minute_hook()});
    push_->attach(notifier_);
    notifier_->start();
    notify::spawn_away_loop(notice_loops_, notifier_, push_, away_);
    if (push_->sender())
      notify::spawn_update_announcer(notice_loops_, notifier_, notify::update_first_wait(std::getenv("YW_UPDATE_FIRST_MS")));
    return {};
  }

  // Checks nothing yet: the loop starts with the background services.
  Result<void> build_updater() {
    updater_ = update::Updater::create(update::UpdaterOptions{
        .update_url = config_->update_url,
        .update_key = config_->update_key,
        .auto_update = config_->auto_update,
        .data_dir = data_dir_,
        .store = *store_,
        .hub = daemon_->hub,
        .admission = daemon_->admission,
        .executor = std::make_shared<const asio::any_io_executor>(io_.get_executor()),
        .blocking = std::make_shared<const asio::any_io_executor>(blocking_),
        .current = std::string(cli::kVersion)});
    return {};
  }

  // The owner's sign-in, kept in the store; the panel and the WebSocket check it.
  Result<void> build_login_state() {
    auth_ = std::make_shared<auth::Auth>(*store_, config_->session_days);
    return {};
  }

  Result<void> build_app_state() {
    app_ = std::make_shared<AppState>(AppState{.host_name = host_name_,
                                               .owner_name = platform::user_display_name(),
                                               .daemon = daemon_,
                                               .agents = agent_manager_,
                                               .jobs = jobs_,
                                               .started_at = store::now_ms(),
                                               .auth = auth_,
                                               .blocking = pool_,
                                               .system_info = std::make_shared<host::SystemInfo>(),
                                               .updater = updater_,
                                               .push = push_,
                                               .phone_link = phone_link_,
                                               .pairing = pairing_,
                                               .away = away_,
                                               .share = share_});
    // Every client sees the phone that waits for the owner, and its end.
    pairing_->set_announce([daemon = std::weak_ptr<DaemonState>(daemon_)](std::optional<protocol::PendingDevice> pending) {
      if (auto live = daemon.lock()) live->hub.publish(protocol::Event(protocol::event::PairingChanged{std::move(pending)}));
    });
    // The owner's other phones are told that one waits for the confirmation.
    pairing_->set_on_waiting([push = std::weak_ptr<push::PushService>(push_)](const protocol::PendingDevice& pending) {
      auto service = push.lock();
      auto notifier = service ? service->notifier() : nullptr;
      if (notifier) notify::send_pairing_pending(*notifier, pending);
    });
    return {};
  }

  // The policy is built once, before the bind.
  Result<void> build_http_state() {
    http_ = std::make_shared<http::HttpState>();
    http_->content_security_policy = http::content_security_policy();
    http_->config = daemon_->config;
    http_->auth = app_->auth;
    http_->store = *store_;
    http_->updater = updater_;
    http_->pairing = pairing_;
    http_->consent = {.handles = daemon_->approval_handles, .agents = agent_manager_};
    http_->setup = http::make_setup_context(daemon_->providers, daemon_->config.ios_invite_url, *store_, pool_);
    http_->setup->update = [updater = updater_] { return updater->status_snapshot(); };
    http_->run_blocking = [blocking = blocking_](std::function<bool()> work) -> Task<std::optional<bool>> {
      auto run = [](std::function<bool()> job) -> Task<bool> { co_return job(); };
      try {
        auto running = asio::co_spawn(blocking, run(std::move(work)), asio::use_awaitable);
        co_return co_await std::move(running);
      } catch (const std::exception&) {
        co_return std::nullopt;
      }
    };
    return {};
  }

  // The request road: every family adds its handlers; the WebSocket route drives it.
  Result<void> build_request_road() {
    auto handlers = std::make_shared<session::Handlers>();
    methods::add_client_methods(*handlers);
    methods::add_listing_methods(*handlers);
    methods::add_usage_methods(*handlers, io_.get_executor(), blocking_);
    methods::add_trust_methods(*handlers);
    methods::add_trust_rule_methods(*handlers);
    methods::add_profile_methods(*handlers);
    methods::add_agent_file_methods(*handlers);
    methods::add_host_methods(*handlers);
    methods::add_screen_methods(*handlers);
    methods::add_job_methods(*handlers);
    methods::add_share_methods(*handlers);
    methods::add_agent_methods(*handlers);
    methods::add_approval_key_methods(*handlers);
    methods::add_update_methods(*handlers);
    methods::add_push_methods(*handlers);
    methods::add_away_methods(*handlers);
    methods::add_device_methods(*handlers, phone_link_);
    auto road = std::make_shared<session::Road>();
    road->handlers = std::move(handlers);
    road->verify_approval = methods::approval_verifier(app_);
    road->replies = std::make_shared<session::ByteBudget>(kRepliesInFlight);
    road_ = road;
    sessions_ = std::make_shared<const session::ServiceSessions>(app_, std::move(road));
    auto websockets = std::make_shared<session::WebSocketService>();
    websockets->auth = app_->auth;
    websockets->sessions = sessions_;
    websockets->large = large_requests_;
    http_->websocket = [websockets](const http::Request& request) { return session::ws_upgrade(websockets, request); };
    return {};
  }

  Result<void> parse_listen_address() {
    auto address = listen_address(config_->listen);
    if (!address) return std::unexpected(std::move(address.error()));
    if (auto warning = exposure_warning(*address)) log::warn(kTarget, *warning);
    address_ = *address;
    return {};
  }

  Result<void> bind_listener() {
    http::Routes routes = http::router(http_);
    auto bound = http::Server::bind(io_, *address_, std::move(routes.handle), {}, std::move(routes.admit));
    if (!bound) return fail("cannot bind " + address_->to_string(), std::move(bound.error()));
    server_ = std::move(*bound);
    log::info(kTarget, fmt::format("{} {} listening on http://{}", cli::kProgram, cli::kVersion, address_->to_string()));
    return {};
  }

  // How `open`, the launch action and the tray icon reach this service; with the port that
  // was bound, not the configured text.
  Result<void> start_panel_launcher() {
    auto bound = server_->local_address();
    if (!bound) return std::unexpected(std::move(bound.error()));
    std::weak_ptr<AppState> state = app_;
    host::LauncherOptions options{.mint = [state]() -> std::optional<std::string> {
                                    auto app = state.lock();
                                    if (!app || !app->auth) return std::nullopt;  // stopping
                                    return app->auth->mint_ticket();
                                  },
                                  .port = bound->port,
                                  .opener = "xdg-open"};
    return host::start_panel_launcher(data_dir_, std::move(options));
  }

  // Fails the runs the last process left running, catches up missed ones, starts the loop.
  Result<void> start_routines() {
    jobs_->start();
    return {};
  }

  // Phones reach the same road as the panel, and may open live screen streams beside it.
  Result<void> start_phone_router() {
    phone::StreamServers streams;
    streams.screen = [store = *store_, verify = road_->verify_approval, blocking = app_->blocking,
                      slots = std::make_shared<screen::StreamSlots>()](phone::OpenedStream opened,
                                                                       protocol::screen::Open open) {
      screen::StreamContext context{.store = store,
                                    .verify = verify,
                                    .device_id = std::move(opened.device_id),
                                    .blocking = blocking,
                                    .slots = slots};
      return screen::run_screen_stream(std::move(context), std::move(open), std::move(opened.send),
                                       std::move(opened.recv));
    };
    std::vector<phone::OtherProtocol> others;
    if (share_) others.push_back({std::string(sharing::kAlpn), share_->alpn_handler()});
    phone::LinkServices services{.host_name = host_name_,
                                 .sessions = sessions_,
                                 .hub = std::shared_ptr<const Hub>(daemon_, &daemon_->hub),
                                 .large = large_requests_};
    phone_link_->start_router(asio::make_strand(io_), std::move(services), session::SessionLimits{},
                              std::move(streams), std::move(others));
    return {};
  }

  Result<void> start_share_tasks() {
    if (share_) share_->spawn_tasks();
    return {};
  }

  Result<void> start_updater() {
    updater_->settle_last_attempt();
    updater_->spawn_loop(std::weak_ptr<const void>(app_));
    return {};
  }

  // Serves until Ctrl-C or SIGTERM; the server then stops accepting and lets the open
  // connections finish within its bound.
  Task<void> serve() {
    asio::signal_set signals(io_);
    boost::system::error_code watch;
    signals.add(SIGINT, watch);
    if (!watch) signals.add(SIGTERM, watch);
    http::Server* server = &*server_;
    // Open WebSockets are no longer the server's: they are closed beside its stop.
    auto stop = [server, auth = app_->auth] {
      auth->sockets().close_all();
      server->stop();
    };
    if (watch) stop();  // nothing could stop it later, so stop now
    else
      signals.async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop();
      });
    co_await server->serve();
  }

  // A start-up that failed after the endpoint was bound closes it as the stop would: its
  // sockets and relay connections end in order, not with the process.
  Task<void> release_endpoint() {
    co_await notice_loops_.stop();
    if (phone_link_) co_await phone_link_->stop();
    if (relay_watchdog_) co_await relay_watchdog_->ended();
    if (share_) co_await share_->stop();
  }

  Task<void> stop_in_order() {
    // The listener has stopped: `open` finds no service rather than one that cannot answer.
    host::stop_panel_launcher();
    // No phone connects while the agents stop; the endpoint's sockets go with it.
    if (phone_link_) co_await phone_link_->stop();
    if (relay_watchdog_) co_await relay_watchdog_->ended();
    // With the endpoint closed the shared session's link has ended; what is left of the share
    // manager's tasks (the tick, the relay) ends here, before the store closes under them.
    if (share_) co_await share_->stop();
    // Agents that end now are the stop's doing, not news for a phone.
    if (notifier_) notifier_->stop();
    co_await notice_loops_.stop();
    log::info(kTarget, "stopping provider processes");
    if (agent_manager_) co_await agent_manager_->stop_all();
    // The notifier's sends, the heartbeat and the updater's loop use the store: they end first.
    if (notifier_) co_await notifier_->close();
    if (push_) co_await push_->stop();
    if (updater_) co_await updater_->stop();
    // Last: the server has stopped, and background work still running only finds the store
    // closed. Closing checkpoints the write-ahead log, so no "-wal" file stays behind.
    if (auto closed = store_->close(); !closed) log::warn(kTarget, "cannot close the store: " + closed.error().full());
  }


 private:
  asio::io_context& io_;
  std::shared_ptr<host::BlockingPool> pool_;
  asio::any_io_executor blocking_;
  fs::path data_dir_;
  std::optional<store::Store> store_;
  std::optional<config::Config> config_;
  std::shared_ptr<agent::Providers> providers_;
  std::shared_ptr<DaemonState> daemon_;
  std::shared_ptr<agents::AgentManager> agent_manager_;
  std::shared_ptr<jobs::JobScheduler> jobs_;
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<push::PushService> push_;
  std::string push_computer_id_;
  std::shared_ptr<push::Notifier> notifier_;
  std::shared_ptr<away::Periods> away_;
  std::shared_ptr<auth::Auth> auth_;
  // The away loop and the update announcer.
  TaskGroup notice_loops_{io_.get_executor(), "notice loops"};
  std::string host_name_;
  std::string computer_name_;  // what phones, shared sessions and push messages call this computer
  std::shared_ptr<phone::Pairing> pairing_;
  std::shared_ptr<phone::PhoneLink> phone_link_;
  std::shared_ptr<p2p::relay::RelayWatchdog> relay_watchdog_;
  std::shared_ptr<sharing::ShareManager> share_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<const session::Road> road_;
  // What the transports run their clients' sessions through.
  std::shared_ptr<const session::Sessions> sessions_;
  // What large requests take together, the panel's and the phones'.
  std::shared_ptr<session::ByteBudget> large_requests_ =
      std::make_shared<session::ByteBudget>(session::SessionLimits{}.large_total);
  std::shared_ptr<http::HttpState> http_;
  std::optional<SocketAddress> address_;
  std::optional<http::Server> server_;
};

// `up` belongs to the caller and outlives the runtime's threads: work still running after
// the stop (a routine's run, say) never finds the agent manager gone.
Task<Result<void>> run(Startup& up) {
  Result<void> ready = up.open_store();
  if (ready) ready = up.keep_keys_required_after();
  if (ready) ready = up.load_config();
  if (ready) ready = up.close_stale_agents();
  if (ready) ready = up.purge_expired_sessions();
  if (ready) ready = up.announce_release();
  if (ready) ready = up.warn_without_password();
  if (ready) ready = co_await up.set_up_providers();
  if (ready) ready = up.build_daemon_state();
  if (ready) ready = up.build_agent_manager();
  if (ready) ready = up.build_routine_service();
  if (ready) ready = up.start_provider_refresh();
  if (ready) ready = up.read_host_name();
  if (ready) ready = co_await up.bind_peer_endpoint();
  if (ready) ready = up.build_share_manager();
  if (ready) ready = up.build_push();
  if (ready) ready = up.build_notifier();
  if (ready) ready = up.build_updater();
  if (ready) ready = up.build_login_state();
  if (ready) ready = up.build_app_state();
  if (ready) ready = up.build_http_state();
  if (ready) ready = up.build_request_road();
  if (ready) ready = up.parse_listen_address();
  if (ready) ready = up.bind_listener();
  if (ready) ready = up.start_panel_launcher();
  if (ready) ready = up.start_routines();
  if (ready) ready = up.start_phone_router();
  if (ready) ready = up.start_share_tasks();
  if (ready) ready = up.start_updater();
  if (!ready) {
    co_await up.release_endpoint();
    co_return ready;
  }

  co_await up.serve();
  co_await up.stop_in_order();
  co_return Result<void>{};
}

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// One data folder's services share this key in their agents' markers: the folder's absolute
// path, hashed (FNV-1a), so that the marker holds no path and fits every environment.
std::string service_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path folder = data_dir.empty() ? fs::current_path(ec) : fs::absolute(data_dir, ec);
  const std::string text = folder.lexically_normal().string();
  std::uint64_t hash = 14695981039346656037u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211u;
  }
  return fmt::format("{:016x}", hash);
}

// Before the runtime starts; each only warns when the system refuses it.
void prepare_process() {
  // Desktops start services with a soft open-files limit of 1,024 and a far higher hard one;
  // the front door's connection bound is taken from the raised figure.
  if (auto raised = platform::raise_open_files_limit(); !raised) log::warn(kTarget, raised.error().full());
  // Blocks of a megabyte or more (request texts, timeline pages) get mappings of their own
  // that go back to the system when freed; with its own sliding threshold glibc would keep
  // hundreds of megabytes that a burst of large messages once took.
  (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Helpers orphaned by a dying agent come to us, where the agent's end still finds them.
  if (auto adopted = platform::become_subreaper(); !adopted) log::warn(kTarget, adopted.error().full());
}

// Helpers of the agents and routine runs that an earlier service for this folder still ran
// when it ended (a crash or a stop) end now, before anything else runs; what a finished run
// left is the owner's. This service's markers and records name it in turn, for the next start.
void end_what_a_crash_left(const fs::path& data_dir) {
  const std::string key = service_key(data_dir);
  const fs::path sessions = data_dir / "agent-sessions";
  if (const std::size_t ended = agent::process::end_orphaned_trees(sessions); ended > 0)
    log::warn(kTarget, fmt::format("ended {} helper process(es) that an earlier run left", ended));
  if (auto owned = agent::process::set_tree_owner(key, sessions); !owned) log::warn(kTarget, owned.error().full());
}

}  // namespace

Result<void> hold_folder_lock(const fs::path& data_dir) {
  const fs::path file = data_dir / "serve.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open " + file.string(), Error(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};  // `fd` stays open for the service's life
  const int refused = errno;
  ::close(fd);
  if (refused != EWOULDBLOCK) return fail("cannot lock " + file.string(), Error(std::strerror(refused)));
  std::error_code ec;
  const fs::path folder = fs::absolute(data_dir, ec).lexically_normal();
  return fail("another Yarro Wells is running on the data folder " + (ec ? data_dir : folder).string());
}

Result<void> run_serve(const fs::path& data_dir) {
  prepare_process();
  end_what_a_crash_left(data_dir);
  // The runtime is never torn down. Background work still running at the stop (a model probe
  // on the blocking pool, the provider refresh) ends with the process, as it would on any exit;
  // tearing the pools down would wait for it instead. Held here, so it is never a leak.
  // One thread per running job, so a long search or an Argon2 check never waits behind another.
  static auto* const blocking = new std::shared_ptr<host::BlockingPool>(std::make_shared<host::BlockingPool>());
  static asio::io_context* const runtime = new asio::io_context;
  asio::io_context& io = *runtime;
  std::optional<Result<void>> result;
  Startup up(io, *blocking, data_dir);
  auto body = run(up);
  // A strand, as for every coroutine here: the runtime has several threads.
  asio::co_spawn(asio::make_strand(io), std::move(body), [&](std::exception_ptr failure, Result<void> ended) {
    // A broken invariant: end the process the way any uncaught exception does.
    if (failure) std::rethrow_exception(failure);
    result = std::move(ended);
    io.stop();
  });
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < worker_count(); ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
  }
  if (!result) return fail("the service ended before start-up finished");
  return std::move(*result);
}

}  // namespace yw::daemon
