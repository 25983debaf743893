/*
 * Exercises the frame codec in memory: messages go out through a sink or are built by hand as
 * bytes, then read back and compared by value, error text and fault flag. The cases separate a
 * peer that breaks the frame rules from a stream that merely stops early, because the link's
 * reader turns that flag into its closing kind.
 */
#include "share/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/test_support.hpp"

namespace yw::share {
namespace {

using p2p::testing::bytes;
using p2p::testing::framed;
using p2p::testing::MemorySource;
using p2p::testing::run;

FrameRead read_all(p2p::Bytes data, std::size_t limit = kHandshakeLimit, std::size_t piece = 1 << 20) {
  MemorySource source(std::move(data), piece);
  return run(share::read_frame(source, limit));
}

TEST(ShareFrame, RoundTripsThroughTheStreamInSmallPieces) {
  p2p::testing::MemorySink sink;
  ASSERT_TRUE(run(share::send_frame(sink, protocol::Wire(protocol::wire::Ping{.n = 7}))));
  EXPECT_EQ(sink.written, framed(bytes(R"({"t":"ping","n":7})")));
  // Pieces of 3 bytes are shorter than the 4-byte length, so even the header has to be put
  // together from more than one read.
  auto read = read_all(sink.written, kHandshakeLimit, 3);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, protocol::Wire(protocol::wire::Ping{.n = 7}));
  // A clean end where a frame would begin is no frame and no error.
  auto end = read_all({});
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(ShareFrame, ReadFailuresKeepFrameFaultsApart) {
  const p2p::Bytes ping = bytes(R"({"t":"ping","n":1})");
  struct Case {
    p2p::Bytes data;
    std::size_t limit;
    std::string error;
    // The second argument of `framed` sets the announced length apart from the real one. The
    // 18-byte ping announced as 16385 fails on the limit, not as cut short, so the length is
    // judged before the payload is awaited; announced as 19 it passes the limit and runs out one
    // byte early.
    bool frame_error;
  } cases[] = {
      {framed({}), kHandshakeLimit, "frame of 0 bytes (limit 16384)", true},
      {framed(ping, 16385), kHandshakeLimit, "frame of 16385 bytes (limit 16384)", true},
      {framed(bytes(R"({"t":"hello"})")), kHandshakeLimit, "invalid shared frame: unknown variant `hello`", true},
      {framed(ping, static_cast<std::uint32_t>(ping.size() + 1)), kHandshakeLimit, "frame cut short", false},
      {p2p::Bytes{0, 0}, kHandshakeLimit, "unexpected end of stream", false},
  };
  for (const Case& c : cases) {
    auto read = read_all(c.data, c.limit);
    ASSERT_FALSE(read) << c.error;
    EXPECT_TRUE(read.error().error.message().starts_with(c.error)) << read.error().error.full();
    EXPECT_EQ(read.error().frame_error, c.frame_error) << c.error;
  }
  // 200,000 lies between the two limits, 16,384 and 262,144.
  auto open = read_all(framed(ping, 200'000), kOpenLimit);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().error.message(), "frame cut short");  // the larger limit let it through
}

TEST(ShareFrame, RefusesToSendMoreThanTheLimit) {
  const auto message = [](std::size_t text) {
    return protocol::Wire(protocol::wire::Prompt{.id = "", .text = std::string(text, 'p')});
  };
  // Each added 'p' takes one byte in JSON, so the size with empty text is the fixed part, and the
  // next message encodes to exactly 262,144 bytes.
  const std::size_t overhead = json::to_text(message(0)).size();
  EXPECT_TRUE(encode_frame(message(kSendLimit - overhead)));
  auto too_large = encode_frame(message(kSendLimit - overhead + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "frame too large (262145 bytes)");
}

}  // namespace
}  // namespace yw::share
