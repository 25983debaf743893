/*
 * Exercises the frame reader and writers against in-memory streams, then the two message kinds
 * carried in frames: hello replies going out and the opening of a further stream coming in.
 * Coroutines are driven to completion by `run`, so each test reads as plain sequential code. Reads
 * are checked by the text of their outcome, writes by the exact bytes and the number of writes the
 * sink saw. Each case builds its own source or sink, so none depends on what another left behind.
 */
#include "p2p/frames.hpp"

#include <gtest/gtest.h>

#include "p2p/stream_open.hpp"
#include "p2p/test_support.hpp"
#include "protocol/hello_reply.hpp"

namespace yw::p2p {
namespace {

using testing::bytes;
using testing::framed;
using testing::MemorySource;
using testing::MemorySink;
using testing::run;

// Folds the three possible results into one string so that a table can compare them. The prefixes
// keep an empty payload ("frame: ") apart from a stream that ended before any frame ("none"). The
// default piece is larger than the streams used here, so reads are not cut short unless a case
// asks for it.
std::string read_outcome(Bytes stream, std::size_t limit, std::size_t piece = 1 << 20) {
  MemorySource source(std::move(stream), piece);
  auto got = run(read_frame(source, limit));
  if (!got) return "error: " + got.error().message();
  if (!*got) return "none";
  return "frame: " + std::string((*got)->begin(), (*got)->end());
}

TEST(ReadFrame, LimitsEndsAndPieces) {
  struct Case {
    std::string name;
    Bytes stream;
    std::size_t limit;
    std::string want;
  };
  // Exactly at the hello limit, which must pass; the table holds the refusal one byte higher, at
  // 16,385.
  const Bytes at_limit(16'384, 'x');
  // Where `framed` gets a second argument, it is the declared length, which may disagree with the
  // bytes that follow: "abc" declared as 5 ends two bytes early. The oversized declarations carry
  // no payload, so the refusal has to come from the header alone. In the last case the second
  // frame must not leak into the first.
  const Case cases[] = {
      {"empty stream is no frame", {}, 16'384, "none"},
      {"zero length is an empty payload", framed({}), 16'384, "frame: "},
      {"end after two header bytes", {0, 0}, 16'384, "error: unexpected end of stream"},
      {"end inside the payload", framed(bytes("abc"), 5), 16'384, "error: unexpected end of stream"},
      {"one byte above the hello limit", framed({}, 16'385), 16'384, "error: peer sent an oversized frame (16385 bytes)"},
      {"97 bytes for the proof", framed(Bytes(97, 1)), 96, "error: peer sent an oversized frame (97 bytes)"},
      {"largest declared length", framed({}, 0xFFFFFFFF), kMaxFrame,
       "error: peer sent an oversized frame (4294967295 bytes)"},
      {"two frames: the first", [] { auto a = framed(bytes("one")); auto b = framed(bytes("two")); a.insert(a.end(), b.begin(), b.end()); return a; }(),
       16, "frame: one"},
  };
  // Every case runs twice. With pieces of one byte the header itself arrives in four reads, so the
  // result must not depend on how the stream is cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.stream, c.limit), c.want);
    EXPECT_EQ(read_outcome(c.stream, c.limit, 1), c.want) << "read one byte at a time";
  }
  EXPECT_EQ(read_outcome(framed(at_limit), 16'384), "frame: " + std::string(at_limit.begin(), at_limit.end()));
}

TEST(ReadFrame, ReadsInPiecesAndPassesStreamErrorsOn) {
  // A large frame is gathered 4,096 bytes at a time, never by one read of the declared size.
  MemorySource big(framed(Bytes(100'000, 7)));
  auto got = run(read_frame(big, kMaxFrame));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 100'000u);
  EXPECT_LE(big.largest_read(), 4'096u);

  // Ten bytes are declared and none follow, so the header is read whole and the failure comes in
  // the payload loop. The stream's own message must survive instead of becoming "unexpected end of
  // stream".
  MemorySource reset(framed({}, 10));
  reset.fail_at_end("stream reset by peer");
  auto failed = run(read_frame(reset, 100));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream reset by peer");
}

TEST(WriteFrame, LengthPrefixAndLimit) {
  MemorySink sink;
  ASSERT_TRUE(run(write_frame(sink, bytes("hi"))));
  EXPECT_EQ(sink.written, (Bytes{0, 0, 0, 2, 'h', 'i'}));

  MemorySink at_limit;
  // The largest payload allowed, 33,554,432 bytes; the limit counts the payload alone, so four
  // more bytes are written for the header.
  const Bytes largest(kMaxFrame, 0);
  ASSERT_TRUE(run(write_frame(at_limit, largest)));
  EXPECT_EQ(at_limit.written.size(), kMaxFrame + 4);

  MemorySink over;
  const Bytes too_big(kMaxFrame + 1, 0);
  auto refused = run(write_frame(over, too_big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame too large (33554433 bytes)");
  // Not even the header may go out, since a length without its payload would leave the peer
  // waiting in the middle of a frame.
  EXPECT_TRUE(over.written.empty());
  EXPECT_EQ(over.writes, 0);
}

TEST(WriteFrame, HeaderAndPayloadInOneWrite) {
  // The empty payload covers the form where the header is the only piece, which must still be one
  // write.
  for (const Bytes& payload : {bytes("hi"), Bytes{}}) {
    MemorySink sink;
    ASSERT_TRUE(run(write_frame(sink, payload)));
    EXPECT_EQ(sink.written, framed(payload));
    EXPECT_EQ(sink.writes, 1);
  }
}

// A batch is the frames one after another in one write; one too large is refused with the
// frames before it written and nothing from it on.
TEST(WriteFrames, ABatchInOneWriteUpToARefusedPayload) {
  // The payload lists below are views into these buffers, so they have to outlive the table.
  const Bytes a = bytes("one"), empty, b = bytes("three"), too_big(kMaxFrame + 1, 0);
  struct Case {
    std::string name;
    std::vector<std::span<const std::uint8_t>> payloads;
    Bytes want;
    int writes;
    std::string error;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In the middle case `b` would fit by itself but follows the refused payload, so only `a` is
  // written. When the first payload is refused, or there is none, no pieces are gathered and the
  // sink must not be called at all, hence zero writes.
  const Case cases[] = {
      {"three frames", {a, empty, b}, concat({framed(a), framed(empty), framed(b)}), 1, ""},
      {"refused in the middle", {a, too_big, b}, framed(a), 1, "frame too large (33554433 bytes)"},
      {"refused first", {too_big, a}, {}, 0, "frame too large (33554433 bytes)"},
      {"nothing", {}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    auto wrote = run(write_frames(sink, c.payloads));
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(wrote ? std::string() : wrote.error().message(), c.error);
    EXPECT_EQ(sink.written, c.want);
    EXPECT_EQ(sink.writes, c.writes);
  }
}

TEST(WriteJsonFrame, HelloRepliesAsWritten) {
  struct Case {
    std::string name;
    protocol::HelloReply reply;
    std::string want;
  };
  protocol::hello::Accepted with_all{.protocol = 1, .computer_name = "Desk", .hostname = "desk", .os = "linux",
                                     .version = "1.0.0",
                                     .current_addr = protocol::EndpointAddress{
                                         .id = std::string(64, 'a'),
                                         .addrs = {{protocol::RelayAddr{"https://relay.test/"}},
                                                   {protocol::IpAddr{"192.168.1.2:4000"}},
                                                   {protocol::CustomAddr{7, {1, 2}}}}},
                                     .proof = std::vector<std::uint8_t>(32, 255)};
  // The 32 proof bytes are expected as a JSON array of numbers: one 255 here and 31 more from the
  // loop.
  std::string proof_array = "[255";
  for (int i = 1; i < 32; ++i) proof_array += ",255";
  proof_array += "]";
  // Two treatments of an absent value are pinned here: an accepted reply leaves out `current_addr`
  // and `proof` altogether, while a pending reply writes its number as null. The number is a
  // string, so "0042" keeps its zeros.
  const Case cases[] = {
      {"accepted without address and nonce",
       protocol::hello::Accepted{.protocol = 1, .computer_name = "Desk \"1\"", .hostname = "desk", .os = "linux", .version = "1.0.0"},
       R"({"type":"accepted","protocol":1,"computer_name":"Desk \"1\"","hostname":"desk","os":"linux","version":"1.0.0"})"},
      {"accepted with both", with_all,
       R"({"type":"accepted","protocol":1,"computer_name":"Desk","hostname":"desk","os":"linux","version":"1.0.0",)"
       R"("current_addr":{"id":")" + std::string(64, 'a') +
           R"(","addrs":[{"Relay":"https://relay.test/"},{"Ip":"192.168.1.2:4000"},{"Custom":{"id":7,"data":[1,2]}}]},)"
           R"("proof":)" + proof_array + "}"},
      {"pending without number", protocol::hello::Pending{}, R"({"type":"pending","number":null})"},
      {"pending keeps leading zeros", protocol::hello::Pending{"0042"}, R"({"type":"pending","number":"0042"})"},
      {"rejected", protocol::hello::Rejected{protocol::HelloRejectReason::kBadCode}, R"({"type":"rejected","reason":"bad_code"})"},
      {"control characters escaped",
       protocol::hello::Accepted{.protocol = 1, .computer_name = "a\x01\n\\b", .hostname = "é", .os = "", .version = ""},
       R"({"type":"accepted","protocol":1,"computer_name":"a\u0001\n\\b","hostname":"é","os":"","version":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ASSERT_TRUE(run(write_json_frame(sink, c.reply)));
    ASSERT_GE(sink.written.size(), 4u);
    EXPECT_EQ(std::string(sink.written.begin() + 4, sink.written.end()), c.want);
    // Compares only the low byte of the length: a text of 300 bytes, 0x12C, would give 0x2C.
    EXPECT_EQ(sink.written[3], static_cast<std::uint8_t>(c.want.size() & 0xFF));
  }
}

TEST(ReadStreamOpen, FirstFrameOfAFurtherStream) {
  // A stream that ends before its first frame is a success holding no value, not an error.
  MemorySource none({});
  auto ended = run(read_stream_open(none));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);

  // `kind` is not the first key here, so the reader has to pick the form without relying on key
  // order.
  MemorySource screen(framed(bytes(R"({"fps":30,"kind":"screen","display":1,"max_width":1080})")));
  auto opened = run(read_stream_open(screen));
  ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error().message());
  EXPECT_EQ(std::get<protocol::screen::Open>(**opened).max_width, 1080u);

  // Column 15 is the closing quote of "audio", so the position as well as the wording is fixed.
  MemorySource other(framed(bytes(R"({"kind":"audio"})")));
  auto refused = run(read_stream_open(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown variant `audio`, expected `screen` at line 1 column 15");
}

}  // namespace
}  // namespace yw::p2p
