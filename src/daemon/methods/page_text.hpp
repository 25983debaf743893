// page_text.hpp: a timeline page written once, as its reply's frame text, straight from the
// stored rows: no value tree of the page. The text is the one the page's value tree would give
// (keys sorted, items adapted to the client), and the page stops where its rows reach a byte
// bound as it stops at its item limit, saying so in has_older or has_newer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

// What one page's stored rows may take.
inline constexpr std::size_t kPageBytes = 2 * 1024 * 1024;

struct PageAsk {
  std::string agent_id;
  std::optional<std::uint64_t> before_pos, after_seq;
  std::optional<std::uint32_t> limit;
};

// The page's response frame. Its room among the replies in flight is taken before the rows
// are read (the rows and the text, which live together for a moment), and the rest goes back
// once the text is done; a frame larger than that room (its first row is always in) takes
// what it lacks then, refused as any reply is when it finds none.
Task<session::WrittenOutcome> write_page(const session::RequestContext& ctx, PageAsk ask,
                                               std::size_t max_bytes = kPageBytes);

}  // namespace yw::daemon::methods
