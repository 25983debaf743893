// changes_bench.cpp: a turn's file changes on a repository with 3,000 changed paths (1,500
// committed files modified and 1,500 new ones), beside `git status --porcelain` on the same
// tree in the same run: the yardstick of what reading the work tree costs at all.
//
//   compare   changes::git_diff_stats against a baseline taken before the changes: one
//             snapshot through a temporary index (status, hash-object, update-index,
//             write-tree) and two diff-tree runs, as every turn end does.
//   status    git status --porcelain through the same runner.
//
// The ratio of the two times is printed after the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "daemon/agents/git_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace changes = yw::daemon::changes;

constexpr int kModified = 1500;
constexpr int kAdded = 1500;

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string body(int n, int version) {
  std::string text;
  for (int line = 0; line < 40; ++line)
    text += "file " + std::to_string(n) + " line " + std::to_string(line) + " v" + std::to_string(version) + "\n";
  return text;
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

// The repository and the baseline taken before its changes, made once per run.
struct Fixture {
  fs::path root;
  yw::protocol::Baseline base;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "yw-changes-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 HOME=" + root.string() + " git -C " + root.string() +
                            " -c user.name=b -c user.email=b@example.invalid -c commit.gpgsign=false ";
    sh(git + "init -q");
    for (int i = 0; i < kModified; ++i) write(root / ("src/d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), body(i, 1));
    sh(git + "add -A && " + git + "commit -qm base");
    auto taken = changes::snapshot_tree(root, std::chrono::steady_clock::now() + changes::kGitJobLimit);
    if (!taken) std::abort();
    base = *taken;
    for (int i = 0; i < kModified; ++i) write(root / ("src/d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), body(i, 2));
    for (int i = 0; i < kAdded; ++i) write(root / ("new/d" + std::to_string(i % 30)) / ("n" + std::to_string(i)), body(i, 1));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_SnapshotAndCompare(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t files = 0;
  for (auto _ : state) {
    auto diff = changes::git_diff_stats(f.root, f.base, std::chrono::steady_clock::now() + changes::kGitJobLimit);
    if (!diff) {
      state.SkipWithError("comparison failed");
      return;
    }
    files = diff->files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SnapshotAndCompare)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitStatusPorcelain(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto out = changes::run_git(f.root, {"status", "--porcelain"}, std::nullopt, std::nullopt,
                                std::chrono::steady_clock::now() + changes::kGitJobLimit);
    if (!out) {
      state.SkipWithError("status failed");
      return;
    }
    benchmark::DoNotOptimize(out->size());
  }
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->Iterations(5);

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio() const {
    auto a = ms_.find("BM_SnapshotAndCompare"), b = ms_.find("BM_GitStatusPorcelain");
    return a != ms_.end() && b != ms_.end() && b->second > 0 ? a->second / b->second : 0;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(::isatty(STDOUT_FILENO) ? RatioReporter::OO_ColorTabular : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (double r = reporter.ratio(); r > 0)
    std::printf("3,000 changed paths: snapshot and comparison time / git status time = %.1f\n", r);
  return 0;
}
