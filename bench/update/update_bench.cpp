// update_bench: the updater's two figures on a 200 MiB installer.
//   1. The digest of the file (the check that lets a second run reuse a download) against
//      `sha256sum` on the same file: at least 0.8 times its speed. Best of five runs each.
//   2. The peak resident memory of this process while the updater streams the installer from
//      the fake update server to disk, verifying it as it goes: under 50 MB.
// Exits 1 when a figure misses its goal.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/test_child.hpp"
#include "daemon/update/updater.hpp"

namespace fs = std::filesystem;
using namespace yw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 209'715'200;
const std::string kFakes = YW_FAKES;
const std::string kSeed(64, '3');

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main() {
  testing::TempDir dir;
  const fs::path site = dir / "site";
  fs::create_directories(site);
  {
    std::ofstream out(site / "setup.run", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t done = 0; done < kSize; done += block.size()) out.write(block.data(), block.size());
  }

  // 2. Streaming download, measured first so nothing else has raised the peak.
  testing::Child server({"python3", kFakes + "/update_server.py", "serve", site.string()});
  const std::string base = "http://127.0.0.1:" + server.read_line();
  if (std::system(("python3 " + kFakes + "/update_server.py publish " + site.string() + " " + kSeed + " 1.0.1 --base " +
                   base + "/ --installer " + (site / "setup.run").string())
                      .c_str()) != 0)
    return 2;
  auto store = store::Store::open(dir / "store.db");
  if (!store) return 2;
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  auto updater = daemon::update::Updater::create(daemon::update::UpdaterOptions{
      .update_url = base + "/latest.json",
      .update_key = output_of("python3 " + kFakes + "/update_server.py key " + kSeed),
      .auto_update = false,
      .data_dir = dir.path(),
      .store = *store,
      .hub = daemon::Hub(),
      .admission = daemon::agents::AdmissionGate(),
      .executor = std::make_shared<const boost::asio::any_io_executor>(io.get_executor()),
      .blocking = std::make_shared<const boost::asio::any_io_executor>(blocking.get_executor()),
      .start_installer = [](const fs::path&) -> Result<void> { return {}; }});
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again here
  const long before = status_kb("VmHWM:");
  protocol::UpdateInfo info;
  auto start = Clock::now();
  boost::asio::co_spawn(io, updater->check_now(true, false), [&](std::exception_ptr, protocol::UpdateInfo got) {
    info = std::move(got);
    io.stop();
  });
  io.run();
  const double download_s = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kb("VmHWM:");
  std::printf("download of 200 MiB: %.2f s, status %s/%s; peak RSS %.1f MB (%.1f MB before)\n", download_s,
              info.status.c_str(), info.stage.value_or("-").c_str(), peak / 1024.0, before / 1024.0);
  const bool memory_ok = info.stage == "restarting" && peak < 50 * 1000;

  // 1. The digest against sha256sum, on the installer now in the updates folder.
  const fs::path file = dir / "updates" / "1.0.1-setup.run";
  std::string ours, theirs;
  const double our_s = best_of(5, [&] { ours = *daemon::update::sha256_file(file); });
  const double their_s = best_of(5, [&] { theirs = output_of("sha256sum " + file.string()).substr(0, 64); });
  const double ratio = their_s / our_s;
  std::printf("sha256 of 200 MiB: ours %.3f s, sha256sum %.3f s: %.2fx its speed; digests %s\n", our_s, their_s, ratio,
              ours == theirs ? "agree" : "DIFFER");
  const bool digest_ok = ours == theirs && ratio >= 0.8;
  std::printf("%s\n", digest_ok && memory_ok ? "goals met" : "GOAL MISSED");
  return digest_ok && memory_ok ? 0 : 1;
}
