// replies_bench.cpp: the service's memory under large timeline pages, measured on the built
// `yarro-wells serve` in a data folder of its own, with WebSocket clients on loopback.
//
// - BM_ClientsThatNeverRead/N: N clients log in, each asks once for a page of 1,000 items of
//   50 KB (timeline.fetch, limit 1000) and never reads. Goals: peak resident memory under
//   400 MB, under 150 MB 30 s after the last was dropped, each dropped within 20 s.
// - BM_FullFetches: 64 clients read the whole timeline of each of 8 agents (1,000 items of
//   5 KB each), page after page. Goal: resident memory under 100 MB within a minute after.
// - BM_SmallPageFetch: the time of one page of 1,000 small items. With YW_BEFORE_EXECUTABLE
//   naming an older build, the same folder is measured with it in the same run.
//
// The timelines are written into the data folder through the store before the service starts,
// as a finished agent leaves them. Peak is the kernel's high-water mark (VmHWM) of the service.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.hpp"
#include "json/value.hpp"
#include "program.hpp"
#include "service.hpp"
#include "store/store.hpp"
#include "store/test_records.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace yw;

constexpr std::string_view kPassword = "a long password";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `agents` agents a1, a2, ... each holding `items` assistant messages of `bytes` characters.
void fill(const fs::path& data, int agents, int items, std::size_t bytes) {
  auto store = *store::Store::open(paths::db_file(data));
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " of a long answer. ";
  text.resize(bytes);
  for (int a = 1; a <= agents; ++a) {
    const std::string agent = "a" + std::to_string(a);
    if (!store.insert_agent(store::testing::make_agent(agent), std::nullopt, std::nullopt, std::nullopt)) std::abort();
    std::vector<protocol::TimelineItem> batch;
    for (int i = 1; i <= items; ++i) {
      batch.push_back(store::testing::make_item(agent, "i" + std::to_string(i), static_cast<std::uint64_t>(i),
                                                store::testing::assistant_text(text)));
      if (batch.size() == 100 || i == items) {
        if (!store.upsert_timeline_items(batch)) std::abort();
        batch.clear();
      }
    }
  }
}

// A data folder with a password set and the outside services pointed at closed loopback ports.
struct Folder {
  e2e::TempDir temp;
  fs::path data = temp.path() / "data";
  std::uint16_t port = e2e::free_port();
  Folder(int agents, int items, std::size_t bytes) {
    fs::create_directories(data / "home");
    std::ofstream(data / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\n"
                                        << "auto_update = false\nupdate_url = \"http://127.0.0.1:9/\"\n"
                                        << "push_gateway_url = \"http://127.0.0.1:9/\"\n";
    fill(data, agents, items, bytes);
  }
};

struct Memory {
  double resident_mb = 0, peak_mb = 0;
};

// `<executable> serve` on the folder, stopped with the object.
class Service {
 public:
  Service(const std::string& executable, const Folder& folder) : port_(folder.port) {
    e2e::Launch password;
    password.program = executable;
    password.args = {"set-password", "--stdin"};
    password.env = {{"YARRO_WELLS_HOME", folder.data.string()}};
    password.input = std::string(kPassword) + "\n";
    if (e2e::run(password).status != 0) std::abort();
    std::vector<std::string> env = {"YARRO_WELLS_HOME=" + folder.data.string(), "PATH=/usr/bin:/bin",
                                    "HOME=" + (folder.data / "home").string(), std::string(e2e::kNoPortMapping),
                                    "YW_RELAY_URL=http://127.0.0.1:1/"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable, command = "serve";
    char* argv[] = {program.data(), command.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (e2e::http_get(port_, "/api/health", 60s).status != 200) std::abort();
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 30s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::uint16_t port() const { return port_; }
  std::string log_in() const {
    std::string token = e2e::log_in(port_, kPassword);
    if (token.empty()) std::abort();
    return token;
  }

  Memory memory() const {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) m.resident_mb = std::stod(line.substr(6)) / 1024.0;
      if (line.starts_with("VmHWM:")) m.peak_mb = std::stod(line.substr(6)) / 1024.0;
    }
    return m;
  }
  // The sockets it holds open: a dropped client's is closed.
  int sockets() const {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A logged-in WebSocket client on a thread's own io_context; reads only when asked.
class Client {
 public:
  Client(std::uint16_t port, const std::string& token) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "localhost:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([token, host](websocket::request_type& r) {
      r.set("Cookie", "yw_session=" + token);
      r.set("Origin", "http://" + host);
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake(host, "/ws");
    read();  // hello
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // The next response or error frame.
  std::string answer() {
    for (;;) {
      std::string frame = read();
      if (frame.starts_with(R"({"kind":"response")") || frame.starts_with(R"({"kind":"error")")) return frame;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
};

std::string fetch_request(std::uint64_t id, std::string_view agent, std::optional<std::uint64_t> before_pos) {
  std::string params = R"({"agent_id":")" + std::string(agent) + R"(","limit":1000)";
  if (before_pos) params += R"(,"before_pos":)" + std::to_string(*before_pos);
  return R"({"id":)" + std::to_string(id) + R"(,"method":"timeline.fetch","params":)" + params + "}}";
}

// The build measured; YW_SERVICE_EXECUTABLE may name another, to see an older one's figures.
const std::string& executable() {
  static const std::string path = std::getenv("YW_SERVICE_EXECUTABLE") ? std::getenv("YW_SERVICE_EXECUTABLE") : YW_EXECUTABLE;
  return path;
}

void BM_ClientsThatNeverRead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Folder folder(1, 1000, 50 * 1000);
    Service service(executable(), folder);
    std::vector<std::string> tokens;
    for (int i = 0; i < clients; ++i) tokens.push_back(service.log_in());
    std::this_thread::sleep_for(2s);
    const Memory start = service.memory();
    const int idle_sockets = service.sockets();
    std::vector<std::unique_ptr<Client>> open;
    for (const auto& token : tokens) open.push_back(std::make_unique<Client>(service.port(), token));
    const auto asked = Clock::now();
    for (auto& c : open) c->send(fetch_request(1, "a1", std::nullopt));
    // From here on no client reads.
    double last_drop_s = -1;
    while (seconds_since(asked) < 60) {
      if (service.sockets() <= idle_sockets) {
        last_drop_s = seconds_since(asked);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    const int left_open = service.sockets() - idle_sockets;
    std::this_thread::sleep_for(30s);
    const Memory after = service.memory();
    open.clear();
    state.counters["rss_start_mb"] = start.resident_mb;
    state.counters["rss_peak_mb"] = after.peak_mb;
    state.counters["rss_30s_after_drop_mb"] = after.resident_mb;
    state.counters["last_dropped_s"] = last_drop_s;
    state.counters["not_dropped"] = left_open;
  }
}
BENCHMARK(BM_ClientsThatNeverRead)->Arg(10)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

// One client's whole timeline of `agent`, newest page first; the number of refused pages.
int read_timeline(Client& client, std::uint64_t& id, std::string_view agent) {
  std::optional<std::uint64_t> before;
  int refused = 0;
  for (;;) {
    client.send(fetch_request(++id, agent, before));
    auto frame = json::parse(client.answer());
    const json::Value* result = frame ? frame->find("result") : nullptr;
    if (!result) {
      if (++refused > 100) return refused;
      continue;
    }
    std::uint64_t oldest = UINT64_MAX;
    if (const json::Array* items = result->find("items")->if_array())
      for (const auto& item : *items) oldest = std::min(oldest, *item.find("pos")->if_u64());
    const bool* older = result->find("has_older")->if_bool();
    if (!older || !*older || oldest == UINT64_MAX) return refused;
    before = oldest;
  }
}

void BM_FullFetches(benchmark::State& state) {
  constexpr int kClients = 64, kAgents = 8;
  for (auto _ : state) {
    Folder folder(kAgents, 1000, 5 * 1000);
    Service service(executable(), folder);
    std::vector<std::string> tokens;
    for (int i = 0; i < kClients; ++i) tokens.push_back(service.log_in());
    std::this_thread::sleep_for(2s);
    const Memory start = service.memory();
    std::atomic<int> refused = 0;
    const auto began = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
          Client client(service.port(), tokens[i]);
          std::uint64_t id = 0;
          for (int a = 0; a < kAgents; ++a) refused += read_timeline(client, id, "a" + std::to_string((i + a) % kAgents + 1));
        });
    }
    const double fetch_s = seconds_since(began);
    const Memory done = service.memory();
    const auto ended = Clock::now();
    double under_100_s = -1;
    while (seconds_since(ended) < 60) {
      if (service.memory().resident_mb < 100) {
        under_100_s = seconds_since(ended);
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_until(ended + 60s);
    const Memory minute = service.memory();
    state.counters["rss_start_mb"] = start.resident_mb;
    state.counters["rss_peak_mb"] = minute.peak_mb;
    state.counters["rss_at_end_mb"] = done.resident_mb;
    state.counters["rss_60s_after_mb"] = minute.resident_mb;
    state.counters["under_100mb_after_s"] = under_100_s;
    state.counters["fetch_s"] = fetch_s;
    state.counters["refused_pages"] = refused.load();
  }
}
BENCHMARK(BM_FullFetches)->Iterations(1)->Unit(benchmark::kSecond);

// Median and mean milliseconds of one page of 1,000 items, over 50 fetches after 5 unmeasured.
std::pair<double, double> page_times(const std::string& program, const Folder& folder) {
  Service service(program, folder);
  Client client(service.port(), service.log_in());
  std::vector<double> ms;
  for (int i = 0; i < 55; ++i) {
    const auto start = Clock::now();
    client.send(fetch_request(static_cast<std::uint64_t>(i + 1), "a1", std::nullopt));
    const std::string frame = client.answer();
    if (!frame.starts_with(R"({"kind":"response")")) std::abort();
    if (i >= 5) ms.push_back(seconds_since(start) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  return {ms[ms.size() / 2], sum / static_cast<double>(ms.size())};
}

void BM_SmallPageFetch(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder(1, 1000, 120);
    const auto [median, mean] = page_times(executable(), folder);
    state.counters["median_ms"] = median;
    state.counters["mean_ms"] = mean;
    if (const char* before = std::getenv("YW_BEFORE_EXECUTABLE")) {
      const auto [before_median, before_mean] = page_times(before, folder);
      state.counters["before_median_ms"] = before_median;
      state.counters["before_mean_ms"] = before_mean;
    }
  }
}
BENCHMARK(BM_SmallPageFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
