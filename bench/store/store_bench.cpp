// store_bench.cpp: the timeline's two hot paths, each beside its yardstick in one run.
//
//   append   100,000 items through Store::upsert_timeline_item, against a bare loop of one
//            prepared INSERT on the same schema with the JSON already written (goal: the store
//            keeps at least 0.7x the bare rate).
//   page     Store::timeline_before for the newest 50 items, and for 50 at a random place,
//            of a 1,000,000-item timeline, against the same on a 1,000-item one (goal: within 2x, that is, the
//            page comes from the index and not from a scan).
//
// Both sides write one statement per item in SQLite's automatic transaction, as the agent actor
// does, with the store's PRAGMAs. The ratios, of the medians when the run has repetitions, are
// printed after the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace {

using yw::protocol::TimelineItem;
using yw::store::Store;

constexpr int kAppendItems = 100'000;
constexpr std::uint32_t kPageItems = 50;

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "yw-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

Store open_store(const std::string& name) {
  std::filesystem::path file = scratch_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  auto store = Store::open(file);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().full().c_str());
    std::abort();
  }
  return std::move(*store);
}

// A typical tool-call item: about 480 bytes of JSON.
TimelineItem make_item(std::string_view agent, std::uint64_t n) {
  yw::protocol::ToolCall call;
  call.call_id = "toolu_" + std::to_string(n);
  call.name = "Bash";
  call.status = yw::protocol::ToolStatus::kCompleted;
  yw::protocol::tool::Shell shell;
  shell.command = "cargo test --workspace -- --nocapture";
  shell.output = "running 42 tests\ntest result: ok. 42 passed; 0 failed; 0 ignored";
  shell.exit_code = 0;
  call.detail = std::move(shell);
  TimelineItem item;
  item.id = "item-" + std::to_string(n);
  item.agent_id = std::string(agent);
  item.seq = n;
  item.pos = n;
  item.turn_id = "turn-0192a8b1-7c3e-7000-8000-0123456789ab";
  item.created_at = 1'718'409'600'000 + static_cast<std::int64_t>(n);
  item.updated_at = item.created_at;
  item.kind = std::move(call);
  return item;
}

void must(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The figure the ratios compare, in microseconds per item or per page.
void record(benchmark::State& state, const char* counter, double seconds, double units) {
  state.counters[counter] = seconds / units * 1e6;
}

// The console table, and beside it each benchmark's figure from its reported runs (the median
// of the repetitions when there are several), for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      for (const char* counter : {"per_item_us", "per_page_us"}) {
        auto found = run.counters.find(counter);
        if (found == run.counters.end()) continue;
        auto& values = figures_[run.run_name.str()];
        if (aggregate) medians_[run.run_name.str()] = found->second.value;
        else values.push_back(found->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when either benchmark did not run.
  double ratio(const std::string& a, const std::string& b) const {
    double x = figure(a), y = figure(b);
    return x > 0 && y > 0 ? x / y : 0;
  }

 private:
  double figure(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto found = figures_.find(name);
    if (found == figures_.end() || found->second.empty()) return 0;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  std::map<std::string, std::vector<double>> figures_;
  std::map<std::string, double> medians_;
};

void BM_AppendThroughStore(benchmark::State& state) {
  std::vector<TimelineItem> items;
  for (int n = 1; n <= kAppendItems; ++n) items.push_back(make_item("agent", n));
  std::chrono::duration<double> took{};
  for (auto _ : state) {
    state.PauseTiming();
    Store store = open_store("append-store.db");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (const TimelineItem& item : items)
      if (!store.upsert_timeline_item(item)) std::abort();
    took += std::chrono::steady_clock::now() - start;
  }
  record(state, "per_item_us", took.count(),
         static_cast<double>(state.iterations()) * kAppendItems);
  state.SetItemsProcessed(state.iterations() * kAppendItems);
}

void BM_AppendBareInsert(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int n = 1; n <= kAppendItems; ++n) texts.push_back(make_item("agent", n).serialize());
  std::chrono::duration<double> took{};
  for (auto _ : state) {
    state.PauseTiming();
    { Store schema = open_store("append-bare.db"); }
    sqlite3* db = nullptr;
    must(sqlite3_open((scratch_dir() / "append-bare.db").c_str(), &db), db);
    must(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    must(sqlite3_prepare_v2(db,
                            "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json)"
                            " VALUES (?1, ?2, ?3, ?4, ?5)",
                            -1, &insert, nullptr),
         db);
    std::vector<std::string> ids;
    for (int n = 1; n <= kAppendItems; ++n) ids.push_back("item-" + std::to_string(n));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= kAppendItems; ++n) {
      const std::string& text = texts[static_cast<std::size_t>(n - 1)];
      const std::string& id = ids[static_cast<std::size_t>(n - 1)];
      sqlite3_bind_text(insert, 1, "agent", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, n);
      sqlite3_bind_int64(insert, 4, n);
      sqlite3_bind_text(insert, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      must(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    took += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  record(state, "per_item_us", took.count(),
         static_cast<double>(state.iterations()) * kAppendItems);
  state.SetItemsProcessed(state.iterations() * kAppendItems);
}

// A timeline of `count` items, filled once per run in one transaction.
const Store& timeline_of(int count) {
  static std::map<int, Store> built;
  if (auto found = built.find(count); found != built.end()) return found->second;
  const std::string name = "page-" + std::to_string(count) + ".db";
  { Store schema = open_store(name); }
  sqlite3* db = nullptr;
  must(sqlite3_open((scratch_dir() / name).c_str(), &db), db);
  must(sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json)"
                          " VALUES (?1, ?2, ?3, ?3, ?4)",
                          -1, &insert, nullptr),
       db);
  for (int n = 1; n <= count; ++n) {
    TimelineItem item = make_item("agent", static_cast<std::uint64_t>(n));
    std::string text = item.serialize();
    sqlite3_bind_text(insert, 1, "agent", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, item.id.data(), static_cast<int>(item.id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, n);
    sqlite3_bind_text(insert, 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    must(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  must(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  auto store = Store::open(scratch_dir() / name);
  if (!store) std::abort();
  return built.emplace(count, std::move(*store)).first->second;
}

// range(1): 0 asks for the newest page, as a client opening the timeline does; 1 asks at a
// random place, as one paging back through history does.
void BM_PageBefore(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool anywhere = state.range(1) != 0;
  const Store& store = timeline_of(count);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> place(kPageItems + 1, static_cast<std::uint64_t>(count) + 1);
  std::int64_t pages = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::optional<std::uint64_t> before;
    if (anywhere) before = place(random);
    auto page = store.timeline_before("agent", before, kPageItems);
    if (!page || page->items.size() != kPageItems) std::abort();
    benchmark::DoNotOptimize(page->items.data());
    ++pages;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  record(state, "per_page_us", took.count(), static_cast<double>(pages));
  state.SetItemsProcessed(pages * kPageItems);
}

BENCHMARK(BM_AppendThroughStore)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendBareInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBefore)
    ->ArgNames({"items", "anywhere"})
    ->ArgsProduct({{1'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colours only on a terminal, as the library's own reporter chooses.
  RatioReporter reporter(::isatty(STDOUT_FILENO) ? RatioReporter::OO_ColorTabular
                                                 : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (double r = reporter.ratio("BM_AppendBareInsert/iterations:3", "BM_AppendThroughStore/iterations:3"); r > 0)
    std::printf("append: store rate / bare rate = %.2f (goal >= 0.70)\n", r);
  for (const char* where : {"0", "1"}) {
    std::string big = std::string("BM_PageBefore/items:1000000/anywhere:") + where;
    std::string small = std::string("BM_PageBefore/items:1000/anywhere:") + where;
    if (double r = reporter.ratio(big, small); r > 0)
      std::printf("page (%s): 1,000,000-item time / 1,000-item time = %.2f (goal <= 2.00)\n",
                  where[0] == '0' ? "newest" : "anywhere", r);
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
