// test_support.hpp: what the phone link's tests and the device methods' share: real endpoints
// on loopback, the test phone, and a link whose phones run the session core on a road of
// scripted methods (the methods' tests add the service's own).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"
#include "daemon/hub.hpp"
#include "daemon/phone/link.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/session/handlers.hpp"
#include "daemon/session/test_support.hpp"
#include "daemon/test_support.hpp"
#include "phone.hpp"
#include "protocol/agent_params.hpp"
#include "store/store.hpp"

namespace yw::daemon::phone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::HelloOptions;
using fakes::TestPhone;

// The one address both sides bind to: the computer's endpoint through on_loopback and each test
// phone through TestPhone::bind.
inline const netmon::IpAddr kLoopback = netmon::IpAddr::v4(127, 0, 0, 1);

// Waits on the executor of the awaiting coroutine, so other work on the same io_context goes on
// meanwhile.
inline Task<void> sleep(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

// Returns the builder unbound, so that start can still add transport settings before bind_computer
// uses it up.
inline peer::Builder on_loopback() {
  peer::IpConfig at{kLoopback, 0, 0, 0, true, false};
  return peer::Builder().default_crypto_provider().transports({at}).alpns({std::string(kAlpn)});
}

// Takes the builder by value, so the coroutine frame owns it across the suspension. A failed bind
// becomes an exception, which ends the test at the awaiting call.
inline Task<peer::Endpoint> bind_computer(peer::Builder builder) {
  auto e = co_await peer::Endpoint::bind(std::move(builder));
  if (!e) throw std::runtime_error(e.error().to_string());
  co_return std::move(*e);
}

// Code 7 with reason "bye" reads "7 bye", which lets a test compare both in one string.
inline std::string close_text(const peer::quic::CloseReason& reason) {
  return std::to_string(reason.code) + " " + reason.reason;
}

// The store opens in the constructor, so pair and sql work before start. Everything that touches
// the link, such as computer and connected_phone, needs start first, because link_ is null until
// then.
class PhoneLinkTest : public ::testing::Test {
 protected:
  PhoneLinkTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~PhoneLinkTest() override {
    // Phones close while the link still runs, then the link is stopped, both driven on io_. Link
    // and sessions were built on *store_, so the fixture lets go of them before the store.
    for (auto& phone : phones_) run(phone->close());
    if (link_) run(link_->stop());
    link_.reset();
    sessions_.reset();
    store_.reset();
  }

  template <class T>
  T run(Task<T> task) {
    return testing::finish(io_, std::move(task));
  }

  // Builds in dependency order: handlers, endpoint, pairing, link, sessions, router. It reads
  // transport_ and large_ as they stand, so a test sets them before calling this.
  void start(LinkTimes times = {}, std::size_t permits = p2p::ProofLimiter::kPermitsPerPool, bool with_pairing = false,
             session::SessionLimits limits = {}) {
    auto handlers = std::make_shared<session::Handlers>();
    handlers->add<protocol::SubscribeTimeline>(
        "timeline.subscribe",
        [](const session::RequestContext& ctx, protocol::SubscribeTimeline p) -> Task<Result<json::Value>> {
          // No agent is looked up: whatever id is asked for joins the subscriptions, and the
          // answer is an empty object.
          ctx.subscriptions->add(p.agent_id);
          co_return json::Value(json::Object{});
        });
    auto builder = on_loopback();
    if (transport_) builder = std::move(builder).transport_config(*transport_);
    auto bound = run(bind_computer(std::move(builder)));
    // The address callback captures this and reads link_ only when called. Here link_ is still
    // null, since the link is made below and takes the pairing as its handler.
    if (with_pairing)
      pairing_ = std::make_shared<Pairing>(PairingOptions{
          .store = *store_,
          .computer_id = bound.id().bytes(),
          .computer_name = "Desk",
          .address = [this](std::chrono::milliseconds wait) -> Task<peer::EndpointAddress> {
            co_return co_await link_->address_when_online(wait);
          }});
    std::shared_ptr<PairingHandler> handler = std::make_shared<NoOpenOffers>();
    if (pairing_) handler = pairing_;
    link_ = std::make_shared<PhoneLink>(*store_, bound, "Desk", handler, times, permits);
    // Runs after link_ is set, so an override can use it, and before the handlers are moved into
    // the road, after which *handlers would be a null dereference.
    add_methods(*handlers);
    auto road = std::make_shared<session::Road>();
    road->handlers = std::move(handlers);
    sessions_ = make_sessions(std::move(road));
    // Started last, once sessions_ exists; the strand keeps the router's handlers from running at
    // the same time as one another.
    link_->start_router(asio::make_strand(io_), {.host_name = "box", .sessions = sessions_, .hub = hub_, .large = large_}, limits,
                        streams_);
  }
  // What the phones' sessions answer beside timeline.subscribe, once the link exists; the
  // methods' tests give them the service's own.
  virtual void add_methods(session::Handlers&) {}
  // The sessions over the road: the session core with only the store and the hub behind it.
  virtual std::shared_ptr<const session::Sessions> make_sessions(std::shared_ptr<const session::Road> road) {
    return testing::sessions_on(*store_, *hub_, std::move(road));
  }

  // Writes the devices row directly instead of going through a pairing offer. By default the phone
  // is full and needs no proof; other roles are passed as their stored text.
  void pair(const std::string& id, std::string_view role = "full", bool proof_required = false) {
    sql("INSERT INTO devices(id, name, platform, paired_at, role, proof_required) VALUES('" + id + "', 'phone', 'android', 100, '" +
        std::string(role) + "', " + (proof_required ? "1" : "0") + ")");
  }
  // Uses a connection of its own to the file that store_ has open. A failed open returns from this
  // function only, so the test goes on, marked as failed.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Joins the actor's actions with single spaces in the order they were inserted: rows "a" and "b"
  // give "a b". No rows give an empty string, which differs from the "no store" of a failed open.
  std::string security_actions(const std::string& actor) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db) != SQLITE_OK) return "no store";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT action FROM security_log WHERE actor = ?1 ORDER BY rowid", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, actor.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out += std::string(out.empty() ? "" : " ") + reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The reference stays good while more phones are added, because the vector holds pointers and
  // only those move. The phone is bound but neither paired nor connected.
  TestPhone& phone(std::optional<peer::SecretKey> key = std::nullopt) {
    phones_.push_back(run(TestPhone::bind(kLoopback, std::move(key))));
    return *phones_.back();
  }
  peer::EndpointAddress computer() const { return fakes::bound_address(link_->endpoint()); }
  // A new phone paired as full, connected, proven and past the service's hello; the test
  // ends failed when it is not.
  TestPhone& connected_phone() {
    TestPhone& p = phone();
    pair(p.device_id());
    if (auto proven = run(p.connect_and_prove(computer())); !proven)
      throw std::runtime_error("not connected: " + proven.error().full());
    // Reads past the hello here, so a test's own reads begin with what follows it.
    if (auto hello = run(p.read_until(R"("type":"hello")")); !hello)
      throw std::runtime_error("no hello: " + hello.error().full());
    return p;
  }

  // Members are destroyed in reverse order, so io_, declared first, outlives the phones, link and
  // sessions that work on it, and dir_ outlives the store inside it.
  asio::io_context io_;
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<session::ByteBudget> large_;  // what large requests take together, when set
  std::shared_ptr<const session::Sessions> sessions_;
  std::shared_ptr<PhoneLink> link_;
  std::shared_ptr<Pairing> pairing_;
  std::vector<std::unique_ptr<TestPhone>> phones_;
  std::optional<peer::TransportSettings> transport_;  // the computer's, when a test sets them
  StreamServers streams_;
};

}  // namespace yw::daemon::phone
