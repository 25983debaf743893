#include "daemon/methods/page_text.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/heap_trim.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/dispatch.hpp"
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
  session::WrittenReply reply;
  if (ctx.replies) {
    reply.held = co_await ctx.replies->take(2 * max_bytes + kSlack, ctx.reply_wait);
    if (!reply.held) co_return std::unexpected(session::replies_busy());
  }
  auto found = ctx.app->agents->fetch_timeline_rows(ask.agent_id, ask.before_pos, ask.after_seq, ask.limit, max_bytes);
  if (!found) co_return std::unexpected(session::error_reply(found.error()));
  store::TimelineRows rows = std::move(found->rows);
  const bool large = rows.bytes.size() >= kTrimAfter;

  // The page's own keys from its value tree, in its order; the items go in their place.
  auto envelope = json::try_to_value(found->page);
  if (!envelope) co_return std::unexpected(session::error_reply(envelope.error()));
  std::string& out = reply.frame;
  out.reserve(rows.bytes.size() + rows.bytes.size() / 8 + 256);
  session::begin_response(out, ctx.request_id);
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
  session::end_response(out);
  rows = {};  // the rows go before the reply is queued
  if (reply.held) {
    // A first row larger than the room taken up front makes a frame larger than it: the frame
    // takes the rest, as any reply takes its room, or is refused as one.
    if (out.size() > ctx.replies->total()) co_return std::unexpected(session::reply_too_large(out.size()));
    if (out.size() > reply.held->bytes()) {
      auto rest = co_await ctx.replies->take(out.size() - reply.held->bytes(), ctx.reply_wait);
      if (!rest) co_return std::unexpected(session::replies_busy());
      reply.held->join(*rest);
    }
    reply.held->keep(out.size());
  }
  if (large) (void)trim_heap(last_trim, std::chrono::seconds(1));
  co_return reply;
}

}  // namespace yw::daemon::methods
