// notify_bench.cpp: 100 agents finish a turn at the same moment and 4 phones want to hear of
// it. The notifier reads the 100 hub events, seals 400 notifications and sends them through
// the fake push gateway on loopback (HTTPS, every signature checked, every seal opened).
// Reported: whether every push arrived, and the time from the events' publication to the
// gateway's receipt, p50 and p99.
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/test_child.hpp"
#include "daemon/push/notifier.hpp"
#include "daemon/push/service.hpp"
#include "json/value.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace {

using namespace yw;
using namespace yw::daemon::push;

// Together with kPhones this sets the expected total, 100 * 4 = 400 pushes. The wait loop and the
// exit code both use that product.
constexpr int kAgents = 100;
constexpr int kPhones = 4;
const std::string kFakes = YW_FAKES;
// Base64 text of 32 equal bytes, 44 characters long. The same text goes into each phone's
// registration and into the gateway's _keys.json, so the two sides agree on the key.
const std::string kContentKey = encoding::base64_encode(std::string(32, 'K'));

// Wall clock rather than steady clock, because the value is subtracted from the "at" that another
// process records. A clock step during the run would shift the figures.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the whole request log again on each call. A file that does not exist yet gives an empty
// vector, and a last line caught half written fails to parse and is picked up by a later poll.
std::vector<json::Value> pushes(const std::filesystem::path& site) {
  std::vector<json::Value> out;
  std::ifstream in(site / "_requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line); v && v->find_string("path") && *v->find_string("path") == "/v1/push")
      out.push_back(std::move(*v));
  return out;
}

}  // namespace

int main() {
  log::init_discard();
  testing::TempDir site, data;
  // Exit code 2 stands for a failed setup and 1 for a wrong number of pushes.
  if (std::system(("python3 " + kFakes + "/tls_ca.py " + site.path().string()).c_str()) != 0) return 2;
  testing::Child gateway({"python3", kFakes + "/push_gateway.py", "serve", site.path().string()});
  // Blocks until the gateway prints its first line, which is taken as the port and put into the
  // sender's URL.
  const std::string port = gateway.read_line();
  auto store = *store::Store::open(data.path() / "yarro-wells.db");
  for (int i = 0; i < kAgents; ++i) {
    protocol::AgentSummary agent;
    // The ids agent-0 to agent-99 have to match the ones the events carry further down.
    agent.id = "agent-" + std::to_string(i);
    agent.title = "work " + std::to_string(i);
    agent.cwd = "/work/project-" + std::to_string(i);
    agent.status = protocol::AgentStatus::kRunning;
    agent.created_at = agent.updated_at = 1;
    if (!store.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt)) return 2;
  }
  std::string keys = "{";
  // A second connection to the store's own database file, used to put each device row in before
  // the registration and the preferences for the same id are written.
  sqlite3* db = nullptr;
  sqlite3_open((data.path() / "yarro-wells.db").c_str(), &db);
  for (int i = 0; i < kPhones; ++i) {
    const std::string id = "phone-" + std::to_string(i);
    sqlite3_exec(db, ("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + id + "', 'p', 'ios', 1, 'full')").c_str(),
                 nullptr, nullptr, nullptr);
    if (!store.upsert_push_registration(id, store::PushRegistration{.apns_token = std::string(64, 'a'),
                                                                    .env = "sandbox",
                                                                    .topic = "app",
                                                                    .phone_key = "pk",
                                                                    .content_key = kContentKey,
                                                                    .handle = "h-" + id,
                                                                    .language = protocol::Language()}))
      return 2;
    protocol::NotifyPrefs prefs;
    prefs.categories["turn_done"] = true;
    if (!store.set_notify_prefs(id, prefs)) return 2;
    // Adds a comma before each entry but the first, giving {"h-phone-0":"...","h-phone-1":"..."
    // with the closing brace added on writing. Base64 has no quotes or backslashes, so nothing
    // needs escaping.
    keys += (i ? "," : "") + ("\"h-" + id + "\":\"" + kContentKey + "\"");
  }
  sqlite3_close(db);
  // The temporary stream closes at the end of the statement, so the keys are on disk before the
  // first event is published.
  std::ofstream(site.path() / "_keys.json") << keys << "}";

  HttpClientOptions options;
  options.tls = *HttpsTlsConfig::from_ca_file(site.path() / "ca.pem");
  Key32 seed;
  seed.fill(3);
  auto sender = std::make_shared<PushSender>("https://127.0.0.1:" + port, seed, options);
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, such as before the first event.
  auto work = boost::asio::make_work_guard(io);
  daemon::Hub hub;
  auto service = PushService::create(PushServiceOptions{
      .store = store, .sender = sender, .computer_id = std::string(64, 'c'), .computer_name = "box", .executor = io.get_executor()});
  auto notifier = Notifier::create(NotifierOptions{.store = store,
                                                   .hub = hub,
                                                   .push = service,
                                                   .computer_id = std::string(64, 'c'),
                                                   .computer_name = "box",
                                                   .executor = io.get_executor()});
  notifier->start();
  // Declared after io, the hub and the notifier, so it is destroyed, and thereby joined, before
  // they are.
  std::jthread runner([&io] { io.run(); });
  // Gives the notifier's work on the runner thread time to begin before the burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Taken once before the loop, so the time of a late event includes publishing the ones ahead of
  // it.
  const double published = unix_now();
  for (int i = 0; i < kAgents; ++i) {
    protocol::TimelineItem item;
    item.id = "end";
    item.agent_id = "agent-" + std::to_string(i);
    item.kind = protocol::TurnSummary{.outcome = protocol::TurnOutcome::kCompleted, .duration_ms = 1000};
    hub.publish(item.agent_id, protocol::Event(protocol::Event::Timeline{.agent_id = item.agent_id, .items = {item}}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<json::Value> seen;
  // Keeps the last reading in seen, so a run that hits the 120 second deadline still reports what
  // arrived. The 20 ms poll does not blur the latencies, which come from the gateway's own "at".
  while ((seen = pushes(site.path())).size() < kAgents * kPhones && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  notifier->stop();
  work.reset();
  // Without the stop, run() could go on waiting and the join at the end of main would hang.
  io.stop();

  std::vector<double> ms;
  int opened = 0;
  for (const auto& p : seen) {
    // Seconds to milliseconds: an "at" 0.25 after published gives 250. An entry without a numeric
    // "at" still counts as arrived but adds no latency.
    if (const auto* at = p.find("at"); at && at->if_f64()) ms.push_back((*at->if_f64() - published) * 1000);
    if (const auto* o = p.find("opened"); o && o->if_array() && o->if_array()->size() == 1) ++opened;
  }
  std::ranges::sort(ms);
  // With 400 sorted values, p50 is index 200 and p99 index 396. The clamp keeps q = 1 inside the
  // vector, and the empty case is answered first because size() - 1 would wrap around.
  auto pct = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("turn ends to phones: %zu of %d pushes reached the gateway, %d opened; event to receipt p50 %.1f ms, p99 %.1f ms\n",
              seen.size(), kAgents * kPhones, opened, pct(0.5), pct(0.99));
  // Only the number of pushes decides the result, and a surplus fails too. The opened count and
  // the latencies are just printed.
  return seen.size() == static_cast<std::size_t>(kAgents * kPhones) ? 0 : 1;
}
