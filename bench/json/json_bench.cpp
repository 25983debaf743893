// json_bench: our reader and writer against Boost.JSON on the same texts: a client request
// frame with its params, and a 1 MiB timeline page. Both sides do the same work (every key of
// the frame is kept and written) in the same heap state: the allocator's thresholds are fixed
// before the first case, so neither side pays for the other's earlier frees.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

// Every allocation of the process is counted, so each case reports its allocations per
// operation beside its time (Boost's default storage allocates through operator new too).
namespace {
// A plain integer, not an atomic, so the figures hold while one thread does the allocating. It is
// zero before any static initializer runs, so allocations made ahead of main can be counted too.
// It only grows: frees are not subtracted, so it counts calls and not live blocks.
std::uint64_t g_allocations = 0;
}  // namespace

// A zero-byte request asks malloc for one byte, because malloc(0) may return null, which would be
// taken here for running out of memory, while operator new has to return a real pointer.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The array forms go through the scalar ones, so an array allocation is counted once.
void* operator new[](std::size_t n) { return ::operator new(n); }
// Failure is reported as null instead of an exception. The call is counted before malloc runs, so
// a failed attempt counts as well.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// The deletes are replaced along with the news because the blocks come from malloc and must go
// back through free. The sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

// Reports, when the case ends, the allocations per iteration since it was made.
struct CountAllocations {
  benchmark::State& state;
  // Read when the object is made, so where a case declares it decides what is counted: setup above
  // the declaration is left out, everything below it is in.
  std::uint64_t start = g_allocations;
  // Runs as the case's function returns, after the loop, when the iteration count is known.
  // kAvgIterations divides the total by it, so a one-time allocation in the first iteration shows
  // as a small fraction: 1 over 1,000 iterations adds 0.001.
  ~CountAllocations() {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations - start),
                                                  benchmark::Counter::kAvgIterations);
  }
};

struct Frame {
  std::uint64_t id = 0;
  std::string method;
  // Kept as a generic tree, so reading a Frame still builds a value for every key inside the
  // params.
  yw::json::Value params;
  std::optional<yw::json::Value> auth;
};

struct Message {
  std::string text;
  bool streaming = false;
};
struct Shell {
  std::string command;
  std::optional<std::string> output;
  std::optional<std::int32_t> exit_code;
};
struct Tool {
  std::string id;
  std::string name;
  std::string status;
  Shell detail;
};
using ItemKind = std::variant<Message, Tool>;
struct Item {
  std::string id;
  std::string agent_id;
  std::uint64_t seq = 0;
  std::uint64_t pos = 0;
  std::optional<std::string> turn_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Holds one of the two alternatives; the page generator below makes every third item a Tool and
  // the rest Messages.
  ItemKind kind;
};

}  // namespace bench

namespace yw::json {
using namespace bench;
// These specializations have to stand in yw::json and come before the first from_text or to_text
// of their type, since a template may not be specialized after it has been instantiated. The
// fields tuple pairs a JSON key with the member that holds it.
template <> struct Describe<Frame> {
  static constexpr std::string_view name = "RequestFrame";
  static constexpr auto fields = std::tuple{field("id", &Frame::id), field("method", &Frame::method),
                                            field("params", &Frame::params, Default{}),
                                            field("auth", &Frame::auth, Default{}, OmitWhenNone{})};
};
template <> struct Describe<Message> {
  static constexpr std::string_view name = "AssistantMessage";
  static constexpr auto fields = std::tuple{field("text", &Message::text), field("streaming", &Message::streaming)};
};
template <> struct Describe<Shell> {
  static constexpr std::string_view name = "Shell";
  static constexpr auto fields = std::tuple{field("command", &Shell::command), field("output", &Shell::output),
                                            field("exit_code", &Shell::exit_code)};
};
template <> struct Describe<Tool> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{field("id", &Tool::id), field("name", &Tool::name),
                                            field("status", &Tool::status), field("detail", &Tool::detail)};
};
// ItemKind is only an alias, so this describes std::variant<Message, Tool> itself, under whatever
// name it is used. The "type" key tells the alternatives apart: "assistant_message" for Message,
// "tool_call" for Tool.
template <> struct Describe<ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives =
      std::tuple{alternative<Message>("assistant_message", "AssistantMessage"), alternative<Tool>("tool_call")};
};
template <> struct Describe<Item> {
  static constexpr std::string_view name = "TimelineItem";
  static constexpr auto fields = std::tuple{
      field("id", &Item::id),           field("agent_id", &Item::agent_id), field("seq", &Item::seq),
      field("pos", &Item::pos, Default{}), field("turn_id", &Item::turn_id), field("created_at", &Item::created_at),
      field("updated_at", &Item::updated_at), field("kind", &Item::kind)};
};
}  // namespace yw::json

namespace {

using namespace bench;

const std::string& frame_text() {
  // The adjacent raw literals join into one text without line breaks. Inside a raw literal \n
  // stays a backslash and an n, so the readers meet a JSON escape they have to decode.
  static const std::string text =
      R"({"id":4217,"method":"agents.send","params":{"agent_id":"0190a5c2-7d41-7b3e-9f10-2c4e6a8b0d12",)"
      R"("text":"Please refactor the session loop so that each request runs in its own task, and add a )"
      R"(test that sends two requests at once.\nKeep the public API as it is.","images":[{"name":"shot.png",)"
      R"("mime":"image/png","data_b64":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"}],)"
      R"("client_message_id":"m-1718900000123"},"auth":{"nonce":"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ==",)"
      R"("sig":"c2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlcw=="}})";
  return text;
}

// About 1 MiB of timeline items: messages with text of mixed length and tool calls.
const std::string& page_text() {
  // Built on the first call and kept for the rest of the process, so the cases of both libraries
  // read the same bytes.
  static const std::string text = [] {
    std::vector<Item> items;
    // Not a raw literal, unlike the frame: the quotes, the tab and the accented letter are real
    // characters here. The writer has to escape the quotes and the tab, and the readers have to
    // undo that.
    std::string words = "The change keeps the actor's state in one place; \"quoted\" text, tabs\tand \u00e9 letters. ";
    std::size_t total = 0;
    // Stops once the items' own texts add up to 1,048,576 bytes. The array's brackets and commas
    // are not in the sum, and the last item may overshoot, so the page ends slightly above 1 MiB.
    for (std::uint64_t i = 0; total < (1u << 20); ++i) {
      // Items 0, 7, 14 and so on have no turn; those between share one, so 1 to 6 are in "turn-0"
      // and 8 to 13 in "turn-1". An item is updated 500 after it was created and the next is
      // created 1,000 later. The empty Message is replaced just below.
      Item item{.id = "item-" + std::to_string(i), .agent_id = "0190a5c2-7d41-7b3e-9f10-2c4e6a8b0d12",
                .seq = 1000 + i, .pos = i, .turn_id = i % 7 == 0 ? std::nullopt : std::optional<std::string>("turn-" + std::to_string(i / 7)),
                .created_at = 1718900000000 + static_cast<std::int64_t>(i) * 1000,
                .updated_at = 1718900000500 + static_cast<std::int64_t>(i) * 1000, .kind = Message{}};
      if (i % 3 == 0) {
        // The first 40 bytes of the sentence end at "state in on", before the quotes, the tab and
        // the accented letter, so the cut cannot split a multi-byte character.
        item.kind = Tool{.id = "call-" + std::to_string(i), .name = "Bash", .status = "completed",
                         .detail = Shell{.command = "cargo test --workspace -- --nocapture",
                                         .output = std::string(words.begin(), words.begin() + 40), .exit_code = 0}};
      } else {
        std::string text;
        // Multiples of 3 went to the tool branch, so i % 9 is 1, 2, 4, 5, 7 or 8 here and a
        // message holds 2, 3, 5, 6, 8 or 9 copies of the sentence.
        for (std::uint64_t w = 0; w < 1 + i % 9; ++w) text += words;
        item.kind = Message{.text = text, .streaming = false};
      }
      // Measured before the move on the next line, which leaves the item's strings unspecified.
      total += yw::json::to_text(item).size();
      items.push_back(std::move(item));
    }
    return yw::json::to_text(items);
  }();
  return text;
}

void ReadFrameOurs(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto frame = yw::json::from_text<Frame>(frame_text());
    // Keeps the compiler from dropping the unused result. The frame is destroyed at the end of the
    // iteration, so freeing it is part of the measured time.
    benchmark::DoNotOptimize(frame);
  }
  // Gives the case a bytes-per-second figure beside its time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

// Reads into the generic tree, without mapping keys to members, which makes it the direct
// counterpart of the Boost case below.
void ReadFrameValueOurs(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto v = yw::json::parse(frame_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

void ReadFrameBoost(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto v = boost::json::parse(frame_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

// Boost tuned as its users who care tune it: one parser reused (its stacks stay allocated)
// and the tree in a monotonic resource over a reused buffer, so a parse allocates nothing
// once the buffer is big enough and the tree is freed all at once.
struct BoostTuned {
  explicit BoostTuned(std::size_t buffer_size) : buffer(buffer_size) {}
  std::vector<unsigned char> buffer;
  boost::json::parser parser;
};

void read_tuned(benchmark::State& state, const std::string& text, std::size_t buffer_size) {
  BoostTuned tuned(buffer_size);
  // Declared after the buffer was allocated, so the buffer is not in the count; growth of the
  // parser's own stacks during the first parse is.
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    // A new resource each time starts again at the front of the same buffer. A tree that outgrows
    // the buffer goes on in blocks from the default resource, which would show up in the
    // allocation count.
    boost::json::monotonic_resource mr(tuned.buffer.data(), tuned.buffer.size());
    // Needed before every write: the resource of the previous iteration no longer exists, so the
    // parser must be pointed at the new one.
    tuned.parser.reset(&mr);
    boost::json::error_code ec;
    tuned.parser.write(text, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    // The tree's memory belongs to mr. v is declared after mr and so is destroyed before it; the
    // order of the two must stay.
    boost::json::value v = tuned.parser.release();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadFrameBoostTuned(benchmark::State& state) { read_tuned(state, frame_text(), 4096); }

void WriteFrameOurs(benchmark::State& state) {
  // Parsed ahead of the counter, so only the writing is measured. The result is dereferenced
  // unchecked, which relies on the fixed text being readable.
  auto frame = *yw::json::from_text<Frame>(frame_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = yw::json::to_text(frame);
    benchmark::DoNotOptimize(text);
  }
}

void WriteFrameValueOurs(benchmark::State& state) {
  auto v = *yw::json::parse(frame_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = yw::json::to_text(v);
    benchmark::DoNotOptimize(text);
  }
}

// Our writer into a text that keeps its storage between writes, as the tuned Boost writer.
template <class T>
void append_reused(benchmark::State& state, const T& v) {
  std::string text;
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    // append_text adds to the end, so without this the text would grow with every iteration.
    // Clearing keeps the capacity, so once the first write has grown the storage, later ones reuse
    // it.
    text.clear();
    yw::json::append_text(text, v);
    benchmark::DoNotOptimize(text);
  }
}

// The parsed frame is a temporary that lives until the whole call ends, so the reference
// append_reused takes stays valid throughout its loop.
void WriteFrameOursReused(benchmark::State& state) { append_reused(state, *yw::json::from_text<Frame>(frame_text())); }

void WriteFrameBoost(benchmark::State& state) {
  auto v = boost::json::parse(frame_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = boost::json::serialize(v);
    benchmark::DoNotOptimize(text);
  }
}

// Boost's writer tuned: one serializer reused, writing through a buffer on the stack into an
// output text that keeps its storage between writes.
void write_tuned(benchmark::State& state, const boost::json::value& v) {
  boost::json::serializer sr;
  std::string text;
  // The serializer hands out its text in pieces of at most this size: the frame fits in one, the 1
  // MiB page takes about 256.
  char chunk[4096];
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    text.clear();
    // Starts the serializer over at the root; after the previous write it reports done, and the
    // loop below would append nothing. It keeps a pointer to v, so v has to outlive the loop.
    sr.reset(&v);
    while (!sr.done()) text.append(sr.read(chunk, sizeof chunk));
    benchmark::DoNotOptimize(text);
  }
}

void WriteFrameBoostTuned(benchmark::State& state) {
  // Declared before the tree that lives in it, so it is released last. It only serves the parse
  // during setup; the writing is what gets measured.
  boost::json::monotonic_resource mr;
  write_tuned(state, boost::json::parse(frame_text(), &mr));
}

void ReadPageRecordsOurs(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto items = yw::json::from_text<std::vector<Item>>(page_text());
    // A failed read ends the case with the message instead of timing the error path.
    if (!items) state.SkipWithError(items.error().message().c_str());
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void ReadPageValueOurs(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto v = yw::json::parse(page_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void ReadPageBoost(benchmark::State& state) {
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto v = boost::json::parse(page_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

// The buffer holds the whole tree (about 1.4x the text), as a caller that reads pages of
// one size over and over would keep it.
void ReadPageBoostTuned(benchmark::State& state) { read_tuned(state, page_text(), 2 * page_text().size()); }

void WritePageRecordsOurs(benchmark::State& state) {
  auto items = *yw::json::from_text<std::vector<Item>>(page_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = yw::json::to_text(items);
    benchmark::DoNotOptimize(text);
  }
  // Throughput is based on the source page's size, not on the text produced, so the page writers
  // of both libraries are divided by the same number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void WritePageValueOurs(benchmark::State& state) {
  auto v = *yw::json::parse(page_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = yw::json::to_text(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void WritePageRecordsOursReused(benchmark::State& state) {
  append_reused(state, *yw::json::from_text<std::vector<Item>>(page_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void WritePageBoost(benchmark::State& state) {
  auto v = boost::json::parse(page_text());
  bench::CountAllocations counted{state};
  for (auto _ : state) {
    auto text = boost::json::serialize(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void WritePageBoostTuned(benchmark::State& state) {
  boost::json::monotonic_resource mr;
  write_tuned(state, boost::json::parse(page_text(), &mr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

// Cases run in the order they are registered. The frame cases keep the default nanoseconds; the
// page cases are shown in milliseconds.
BENCHMARK(ReadFrameOurs);
BENCHMARK(ReadFrameValueOurs);
BENCHMARK(ReadFrameBoost);
BENCHMARK(ReadFrameBoostTuned);
BENCHMARK(WriteFrameOurs);
BENCHMARK(WriteFrameValueOurs);
BENCHMARK(WriteFrameOursReused);
BENCHMARK(WriteFrameBoost);
BENCHMARK(WriteFrameBoostTuned);
BENCHMARK(ReadPageRecordsOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPageValueOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPageBoost)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPageBoostTuned)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePageRecordsOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePageValueOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePageRecordsOursReused)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePageBoost)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePageBoostTuned)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Fixed thresholds: glibc otherwise raises its mmap threshold as large blocks are freed, so a
  // case's cost would depend on which cases ran before it.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Comes after the thresholds, which have to be in place before any case allocates. With them the
  // page text and the 2 MiB parse buffer come from the heap, not from mmap, and up to 128 MiB of
  // free memory at its top is kept.
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so whatever is left, such as a mistyped option, ends
  // the program with 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
