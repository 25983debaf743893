#include "daemon/methods/page_text.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/heap_trim.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/reply_writer.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/timeline_page.hpp"

namespace yw::daemon::methods {

namespace {

// Room for the decoded item, its value tree and the frame's own keys beside the rows and text.
constexpr std::size_t kSlack = 256 * 1024;
// A page this large leaves blocks in the threads' heaps; they go back to the system at most
// once a second.
constexpr std::size_t kTrimAfter = 1024 * 1024;
std::atomic<std::chrono::steady_clock::rep> last_trim{0};

// One item as the page's value tree writes it.
Result<void> append_item(std::string& out, const session::ClientFeatures& features, protocol::TimelineItem item) {
  std::vector<protocol::TimelineItem> one;
  one.push_back(std::move(item));
  features.localize_items(one);
  auto value = json::try_to_value(one.front());
  if (!value) return std::unexpected(std::move(value.error()));
  json::append_text(out, *value);
  return {};
}

}  // namespace

Task<session::WrittenOutcome> write_page(const session::RequestContext& ctx, PageAsk ask, std::size_t max_bytes) {
  session::ReplyWriter writer(ctx, ctx.request_id);
  auto reserving = writer.reserve(2 * max_bytes + kSlack);
  if (auto room = co_await std::move(reserving); !room) co_return std::unexpected(std::move(room.error()));
  auto found = ctx.app->agents->fetch_timeline_rows(ask.agent_id, ask.before_pos, ask.after_seq, ask.limit, max_bytes);
  if (!found) co_return std::unexpected(session::error_reply(found.error()));
  store::TimelineRows rows = std::move(found->rows);
  const bool large = rows.bytes.size() >= kTrimAfter;

  // The page's own keys from its value tree, in its order; the items go in their place.
  auto envelope = json::try_to_value(found->page);
  if (!envelope) co_return std::unexpected(session::error_reply(envelope.error()));
  std::string& out = writer.text();
  out.reserve(out.size() + rows.bytes.size() + rows.bytes.size() / 8 + 256);
  out += '{';
  bool first_key = true;
  for (const auto& [key, value] : *envelope->if_object()) {
    if (!first_key) out += ',';
    first_key = false;
    json::append_quoted(out, key);
    out += ':';
    if (key != "items") {
      json::append_text(out, value);
      continue;
    }
    out += '[';
    bool first_item = true;
    for (const auto& row : rows.rows) {
      auto item = rows.item(row);
      if (!item) continue;  // a row that does not read is left out, as in every page
      if (!first_item) out += ',';
      first_item = false;
      if (auto written = append_item(out, *ctx.features, std::move(*item)); !written)
        co_return std::unexpected(session::error_reply(written.error()));
    }
    out += ']';
  }
  out += '}';
  rows = {};  // the rows go before the reply is queued
  auto finishing = writer.finish();
  session::WrittenOutcome reply = co_await std::move(finishing);
  if (reply && large) (void)trim_heap(last_trim, std::chrono::seconds(1));
  co_return reply;
}

}  // namespace yw::daemon::methods
