// share_support.hpp: two `yarro-wells serve` processes, each with its own data folder and in
// its own network namespace, joined by a veth pair with private addresses, and the steps of a
// shared session between them as two users take them through the panel's WebSocket methods.
// The end-to-end tests and the sharing benchmark both drive services with it, so a failed step
// throws (with what the side saw) instead of asserting.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <tuple>

#include "program.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {

inline void must(const std::string& command) {
  if (sh(command) != 0) throw std::runtime_error("failed: " + command);
}

// Runs `body` on a thread of its own inside the namespace `name`, while the caller goes on;
// what it starts there (a process, a socket) stays there.
template <class F>
auto in_netns_later(const std::string& name, F body) {
  return std::async(std::launch::async, [name, body = std::move(body)]() mutable {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
    ::close(fd);
    return body();
  });
}
template <class F>
auto in_netns(const std::string& name, F body) {
  return in_netns_later(name, std::move(body)).get();
}

inline json::Value off_grants() {
  json::Object g;
  for (const char* c : {"read", "edit", "command", "git", "delete", "network", "screen"}) g.insert_or_assign(c, json::Value("off"));
  return json::Value(std::move(g));
}

// One computer: a data folder, the fake agent as `claude`, the service in its namespace.
struct Computer {
  std::string netns;
  TempDir temp;
  std::uint16_t port = 0;
  std::optional<Daemon> daemon;
  std::string token;
  std::vector<std::string> env;  // more NAME=VALUE entries for the service

  fs::path data() const { return temp.path() / "data"; }
  fs::path bin() const { return temp.path() / "bin"; }
  fs::path project() const { return temp.path() / "project"; }

  void start(std::string_view script) {
    port = free_port();
    fs::create_directories(data() / "home");
    fs::create_directories(bin());
    fs::create_directories(project());
    fs::copy_file(YW_FAKE_AGENT, bin() / "claude", fs::copy_options::overwrite_existing);
    fs::permissions(bin() / "claude", fs::perms::owner_all);
    std::ofstream(temp.path() / "claude.script") << script;
    std::ofstream config(data() / "config.toml");
    config << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\n"
           << "\n[providers.claude.env]\nFAKE_AGENT_SCRIPT_FILE = \"" << (temp.path() / "claude.script").string()
           << "\"\n";
    config.close();
    if (set_password(data(), "a long password\n").status != 0) throw std::runtime_error("set-password failed");
    in_netns(netns, [&] {
      daemon.emplace(data(), bin().string() + ":/usr/bin:/bin", env);
      return 0;
    });
    const int status = in_netns(netns, [&] { return http_get(port, "/api/health", 60s).status; });
    if (status != 200) throw std::runtime_error("the service in " + netns + " did not answer");
    token = in_netns(netns, [&] { return log_in(port, "a long password"); });
  }
  std::unique_ptr<WsPipe> connect() {
    return in_netns(netns, [&] { return connect_ws(port, token); });
  }
  std::string log() const { return read_file(data() / "daemon.log"); }
};

// The host and the guest, each in a namespace named after this process (other engineers and
// entries run the same on this machine at once), the veth pair between them.
struct SharePair {
  Computer host, guest;
  std::string veth_h, veth_g;
  bool made = false;

  SharePair() = default;
  SharePair(const SharePair&) = delete;
  SharePair& operator=(const SharePair&) = delete;
  ~SharePair() {
    if (made) {
      sh("ip netns del " + host.netns);  // takes the veth pair with it
      sh("ip netns del " + guest.netns);
    }
  }

  void make() {
    const std::string tag = std::to_string(::getpid());
    host.netns = "yws-h-" + tag;
    guest.netns = "yws-g-" + tag;
    veth_h = "ywh" + tag;
    veth_g = "ywg" + tag;
    must("ip netns add " + host.netns);
    made = true;
    must("ip netns add " + guest.netns);
    must("ip link add " + veth_h + " netns " + host.netns + " type veth peer name " + veth_g + " netns " + guest.netns);
    for (auto [ns, dev, ip] : {std::tuple{host.netns, veth_h, "10.78.0.1/24"}, {guest.netns, veth_g, "10.78.0.2/24"}}) {
      must("ip -n " + ns + " link set lo up");
      must("ip -n " + ns + " addr add " + ip + " dev " + dev);
      must("ip -n " + ns + " link set " + dev + " up");
    }
  }
  // Stops both services as a user does; what went wrong, empty when both exited cleanly.
  std::string stop() {
    std::string failed;
    for (auto* c : {&host, &guest}) {
      if (!c->daemon) continue;
      c->daemon->signal(SIGINT);
      const auto status = c->daemon->wait_exit(kStopLimit);
      if (status != 0)
        failed += c->netns + " exited " + (status ? std::to_string(*status) : "late") + ": " + c->daemon->error_output();
      c->daemon.reset();
    }
    return failed;
  }
};

inline bool share_stage(const json::Value& frame, std::string_view stage) {
  return is_event(frame, "share_changed") && text_at(frame, {"event", "share", "stage"}) == stage;
}
inline bool link_connected(const json::Value& frame, bool connected) {
  const json::Value* flag = at(frame, {"event", "share", "link", "connected"});
  return is_event(frame, "share_changed") && flag && flag->if_bool() && *flag->if_bool() == connected;
}

// A session on both sides: each side's panel connection, the host's agent, the session's id.
struct Sides {
  std::unique_ptr<WsPipe> host, guest;
  std::string agent, session;
};

inline void expect_response(const json::Value& answer, std::string_view what) {
  if (text_at(answer, {"kind"}) != "response") throw std::runtime_error(std::string(what) + ": " + json::to_text(answer));
}

inline void verify_both(Sides& s) {
  const json::Value yes = json::Object{{"matches", json::Value(true)}, {"remember", json::Value(false)}};
  for (auto* side : {s.host.get(), s.guest.get()}) expect_response(side->call("share.verify", yes), "share.verify");
  if (!s.guest->wait_for([](const json::Value& f) { return share_stage(f, "reviewing"); }, 0, 30s))
    throw std::runtime_error("the guest did not review:\n" + s.guest->dump());
}
inline void accept(Sides& s) {
  expect_response(s.guest->call("share.accept", json::Object{{"rules_version", json::Value(1)}, {"grants", off_grants()}}),
                  "share.accept");
  for (auto* side : {s.host.get(), s.guest.get()})
    if (!side->wait_for([](const json::Value& f) { return share_stage(f, "open"); }, 0, 30s))
      throw std::runtime_error("a side did not open:\n" + side->dump());
}

// A session as far as `stage`: the host's agent made (no prompt yet), the invite joined, and
// for "reviewing" and "open" the number confirmed on both sides.
inline Sides share_until(SharePair& pair, std::string_view stage) {
  Sides s{pair.host.connect(), pair.guest.connect(), "", ""};
  json::Object spec{{"provider", json::Value("claude")}, {"cwd", json::Value(pair.host.project().string())},
                    {"mode", json::Value("ask")}};
  auto made = s.host->call("agents.create", json::Object{{"spec", json::Value(std::move(spec))},
                                                         {"prompt", json::Value(nullptr)},
                                                         {"client_request_id", json::Value("c1")}});
  s.agent = text_at(made, {"result", "id"});
  if (s.agent.empty()) throw std::runtime_error("no agent: " + json::to_text(made));
  auto invited = s.host->call("share.invite", json::Object{{"agent_id", json::Value(s.agent)},
                                                           {"grants", off_grants()},
                                                           {"duration", json::Value("hour")}});
  const std::string uri = text_at(invited, {"result", "invite", "uri"});
  if (uri.empty()) throw std::runtime_error("no invite: " + json::to_text(invited));
  auto joined = s.guest->call("share.join", json::Object{{"invite", json::Value(uri)}});
  s.session = text_at(joined, {"result", "session_id"});
  if (s.session.empty()) throw std::runtime_error("no join: " + json::to_text(joined));
  if (!s.host->wait_for([](const json::Value& f) { return share_stage(f, "verifying"); }))
    throw std::runtime_error("the host did not verify");
  if (stage == "verifying") return s;
  verify_both(s);
  if (stage == "reviewing") return s;
  accept(s);
  return s;
}

// The path between the two, blocked and let through again by nftables in the guest's
// namespace: the links stay up, the packets vanish, as on a dropped Wi-Fi. `only` narrows what
// is dropped ("meta l4proto udp": the QUIC datagrams, not a relay's TCP). Cuts that must
// come and go apart each take a table of their own.
class PathCut {
 public:
  explicit PathCut(const SharePair& pair, std::string only = "", std::string table = "ywcut")
      : nft_("ip netns exec " + pair.guest.netns + " nft "), dev_(pair.veth_g), only_(std::move(only)),
        table_("inet " + std::move(table)) {
    must(nft_ + "add table " + table_);
    must(nft_ + "add chain " + table_ + " in '{ type filter hook input priority 0; }'");
    must(nft_ + "add chain " + table_ + " out '{ type filter hook output priority 0; }'");
  }
  void block() {
    must(nft_ + "add rule " + table_ + " in iifname " + dev_ + " " + only_ + " drop");
    must(nft_ + "add rule " + table_ + " out oifname " + dev_ + " " + only_ + " drop");
  }
  void unblock() { must(nft_ + "flush table " + table_); }

 private:
  std::string nft_, dev_, only_, table_;
};

// One loss and resume of an open session: the path blocked until both sides tell their clients
// the link is lost (the connection's idle limit, about 30 s), then let through until both tell
// it is back with the session open. `meanwhile` runs once both have lost it, before the cut
// is let through.
inline void lose_and_resume(Sides& s, PathCut& cut, const std::function<void()>& meanwhile = {}) {
  const std::size_t host_from = s.host->size(), guest_from = s.guest->size();
  const auto lost = [](const json::Value& f) { return link_connected(f, false); };
  // Every message a resume brings is broadcast with the link up, and those can still be
  // arriving when the next loss starts, so a frame with the link up counts only after one
  // with it down.
  const auto back = [] {
    return [down = false](const json::Value& f) mutable {
      if (link_connected(f, false)) down = true;
      return down && link_connected(f, true);
    };
  };
  cut.block();
  for (auto* side : {s.host.get(), s.guest.get()})
    if (!side->wait_for(lost, side == s.host.get() ? host_from : guest_from, 90s))
      throw std::runtime_error("the link was not lost:\n" + side->dump());
  if (meanwhile) meanwhile();
  cut.unblock();
  for (auto* side : {s.host.get(), s.guest.get()}) {
    auto resumed = side->wait_for(back(), side == s.host.get() ? host_from : guest_from, 90s);
    if (!resumed) throw std::runtime_error("the link did not come back:\n" + side->dump());
    if (text_at(*resumed, {"event", "share", "stage"}) != "open")
      throw std::runtime_error("the session came back not open: " + json::to_text(*resumed));
  }
}

// Whether a side has told its clients the session ended.
inline bool ended(const WsPipe& side) {
  for (const auto& event : side.events())
    if (text_at(event, {"type"}) == "share_changed" && text_at(event, {"share", "stage"}) == "ended") return true;
  return false;
}
// The session's whole signed log as a side reads it, and whether its signatures hold.
inline json::Value share_log(WsPipe& side, const std::string& session) {
  return side.call("share.log", json::Object{{"session_id", json::Value(session)}, {"filter", json::Value("all")}});
}
inline bool intact(const json::Value& log_page) {
  const json::Value* flag = at(log_page, {"result", "intact"});
  return flag && flag->if_bool() && *flag->if_bool();
}

// The host's agent answers `prompt` with `reply` (its script says so) and the guest, following
// the shared chat, sees both: the session still relays.
inline void relay_turn(Sides& s, std::string_view prompt, std::string_view reply) {
  const std::string chat = "share-" + s.session;
  expect_response(s.guest->call("timeline.subscribe", json::Object{{"agent_id", json::Value(chat)}}), "timeline.subscribe");
  const std::size_t from = s.guest->size();
  expect_response(s.host->call("agents.send", json::Object{{"agent_id", json::Value(s.agent)},
                                                           {"text", json::Value(std::string(prompt))},
                                                           {"client_message_id", json::Value("relay-1")}}),
                  "agents.send");
  for (auto text : {prompt, reply}) {
    const bool seen = s.guest->wait_for(
        [&](const json::Value& f) {
          return is_event(f, "timeline") && text_at(f, {"event", "agent_id"}) == chat &&
                 json::to_text(f).find(text) != std::string::npos;
        },
        from, 30s).has_value();
    if (!seen) throw std::runtime_error("the shared chat did not show \"" + std::string(text) + "\":\n" + s.guest->dump());
  }
}

}  // namespace yw::e2e
