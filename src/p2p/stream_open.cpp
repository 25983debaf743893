#include "p2p/stream_open.hpp"

#include <boost/asio/awaitable.hpp>

namespace yw::p2p {

Task<Result<std::optional<protocol::StreamOpen>>> read_stream_open(ByteSource& source) {
  auto frame = co_await read_frame(source, kMaxFrame);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return std::optional<protocol::StreamOpen>{};
  std::string_view text(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
  auto open = json::from_text<protocol::StreamOpen>(text);
  if (!open) co_return std::unexpected(std::move(open.error()));
  co_return std::optional<protocol::StreamOpen>(std::move(*open));
}

}  // namespace yw::p2p
