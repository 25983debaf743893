/*
 * Checks the relay frame codec from both ends: raw bytes built by hand go through decode, and
 * messages go through encode and are compared with their exact bytes or sizes. The small helpers
 * put a frame together from a type byte, a raw 32-byte id and a body, so a test spells out only
 * the part it is about. Splitting for sending and cutting for receiving are tested apart from the
 * codec, on size arithmetic. The last tests cover the handshake's pieces and the text of
 * connection errors. Keys are generated afresh in each test that needs one, so expected bytes are
 * built from the key in hand.
 */
#include "peer/relay/frames.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/encoding.hpp"

namespace yw::peer::relay {
namespace {

// The id as it stands in a frame: its 32 raw bytes. The length is given because a key may contain
// zero bytes, which would end a C string early.
std::string id_text(const EndpointId& id) { return std::string(reinterpret_cast<const char*>(id.bytes().data()), 32); }

// A fresh key pair. `id` is computed from `key`, so `key` must stay declared first: members are
// initialised in declaration order.
struct Ids {
  SecretKey key = SecretKey::generate();
  EndpointId id = key.public_key();
};

// Wraps the frame in the shared string that decode wants. The local pointer ends here, but
// contents sliced from the message hold their own share of it, so callers may read them after the
// return.
std::expected<RelayToClientMsg, ProtocolError> decode_text(std::string frame, ProtocolVersion v = ProtocolVersion::kV2) {
  return decode(std::make_shared<const std::string>(std::move(frame)), v);
}

// Writes the type as a single byte, which is a whole varint only for values below 64. `rest`
// starts at the ECN byte.
std::string datagram_frame(char type, const EndpointId& src, std::string rest) { return std::string(1, type) + id_text(src) + rest; }

// Each row is one complete message and the exact error text it must give. The version matters for
// two types: 11 is refused under v2 and 13 under v1.
TEST(RelayFrames, DecodesEveryRelayFrameAndRefusesTheBadOnes) {
  Ids peer;
  const std::string id = id_text(peer.id);
  struct Case {
    std::string name;
    std::string frame;
    ProtocolVersion version;
    std::string error;  // empty: decodes
  };
  // In the type varint the top two bits of the first byte give its length, so 0x40 0x06 is a
  // two-byte 6 and 0x40 alone is cut short. The size limit counts the type byte: 1 + 32 + 65504
  // bytes make 65536 and pass, one more is refused.
  const std::vector<Case> cases = {
      {"two-byte type 6", std::string("\x40\x06", 2) + id + "\x01" "abc", ProtocolVersion::kV2, ""},
      {"two-byte ping", std::string("\x40\x09", 2) + "12345678", ProtocolVersion::kV2, ""},
      {"type 14", std::string("\x0e"), ProtocolVersion::kV2, "Error::FrameTypeError"},
      {"empty message", std::string(), ProtocolVersion::kV2, "Error::FrameTypeError"},
      {"varint cut short", std::string("\x40", 1), ProtocolVersion::kV2, "Error::FrameTypeError"},
      {"client type 4", std::string("\x04") + id + "\x00x", ProtocolVersion::kV2, "Invalid frame type: 4"},
      {"handshake type 0", std::string(1, '\0') + std::string(16, 'c'), ProtocolVersion::kV2, "Invalid frame type: 0"},
      {"datagram of 31 bytes", std::string("\x06") + id.substr(0, 31), ProtocolVersion::kV2, "Invalid frame encoding"},
      {"datagram without ecn", std::string("\x06") + id, ProtocolVersion::kV2, "Invalid frame encoding"},
      {"batch of 34 bytes", std::string("\x07") + id + "\x00\x01", ProtocolVersion::kV2, "Invalid frame encoding"},
      {"source not a key", std::string("\x06") + std::string(31, '\0') + "\x01" + "\x00x", ProtocolVersion::kV2, "Invalid public key"},
      {"gone of 33 bytes", std::string("\x08") + id + "x", ProtocolVersion::kV2, "Invalid frame encoding"},
      {"ping of 7 bytes", std::string("\x09") + "1234567", ProtocolVersion::kV2, "Invalid frame encoding"},
      {"pong of 9 bytes", std::string("\x0a") + "123456789", ProtocolVersion::kV2, "Invalid frame encoding"},
      {"health under v2", std::string("\x0b") + "trouble", ProtocolVersion::kV2, "Received a frame not allowed in this protocol version."},
      {"status under v1", std::string("\x0d\x00", 2), ProtocolVersion::kV1, "Received a frame not allowed in this protocol version."},
      {"health not utf-8", std::string("\x0b\xff", 2), ProtocolVersion::kV1, "Invalid protocol message encoding"},
      {"empty status", std::string("\x0d"), ProtocolVersion::kV2, "Invalid frame encoding"},
      {"restarting of 7", std::string("\x0c") + "1234567", ProtocolVersion::kV2, "Invalid frame encoding"},
      {"too large", std::string("\x06") + id + std::string(kMaxFrameSize - 31, 'x'), ProtocolVersion::kV2,
       "Frame is too large, has 65537 bytes"},
      {"largest", std::string("\x06") + id + std::string(kMaxFrameSize - 32, 'x'), ProtocolVersion::kV2, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_text(c.frame, c.version);
    // got.error() is valid only when decoding failed; gtest evaluates the streamed part only when
    // the expectation fails, so it isn't touched on success.
    if (c.error.empty()) EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    else if (got) ADD_FAILURE() << c.name << " decoded";
    else EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
}

TEST(RelayFrames, ReadsDatagramFieldsWithoutCopying) {
  Ids peer;
  // 0xfe is 11111110 in binary, so its low two bits give 2. Nothing follows it: a received
  // datagram may be empty, though encode refuses to send one.
  auto plain = decode_text(datagram_frame('\x06', peer.id, std::string("\xfe", 1)));
  ASSERT_TRUE(plain);
  auto& d = std::get<RecvDatagrams>(*plain);
  EXPECT_EQ(d.src, peer.id);
  EXPECT_EQ(d.datagrams.ecn, 2);  // only the two low bits count
  EXPECT_FALSE(d.datagrams.segment_size);
  EXPECT_TRUE(d.datagrams.contents.empty());

  // The segment size is two bytes, high byte first: 0x04b0 is 1200. The message stays in a named
  // pointer so that the address of the contents can be compared with it below.
  auto message = std::make_shared<const std::string>(datagram_frame('\x07', peer.id, std::string("\xff\x04\xb0", 3) + "payload"));
  auto batch = decode(message, ProtocolVersion::kV2);
  ASSERT_TRUE(batch);
  auto& b = std::get<RecvDatagrams>(*batch);
  EXPECT_EQ(b.datagrams.ecn, 3);
  EXPECT_EQ(b.datagrams.segment_size, 1200);
  EXPECT_EQ(b.datagrams.contents.view(), "payload");
  EXPECT_EQ(b.datagrams.contents.view().data(), message->data() + message->size() - 7);  // a slice of the message

  // Explicit lengths keep the zero bytes in the literal. The batch has a segment size, 0x0010 or
  // 16, and no contents, and still decodes.
  auto empty_batch = decode_text(datagram_frame('\x07', peer.id, std::string("\x00\x00\x10", 3)));
  ASSERT_TRUE(empty_batch);
  EXPECT_EQ(std::get<RecvDatagrams>(*empty_batch).datagrams.segment_size, 16);
}

TEST(RelayFrames, ReadsControlFrames) {
  // Two four-byte big-endian counts of milliseconds: 0x03e8 is 1000 and 0x2710 is 10000.
  auto restarting = decode_text(std::string("\x0c\x00\x00\x03\xe8\x00\x00\x27\x10", 9));
  ASSERT_TRUE(restarting);
  EXPECT_EQ(std::get<Restarting>(*restarting).reconnect_in, std::chrono::seconds(1));
  EXPECT_EQ(std::get<Restarting>(*restarting).try_for, std::chrono::seconds(10));

  struct Status {
    std::uint8_t code;
    std::string text;
  };
  // Codes without a text of their own still decode; the number is kept and shown in a general
  // message.
  for (const auto& [code, text] : std::vector<Status>{
           {0, "The connection is healthy and has recovered from previous problems"},
           {1, "Another endpoint connected with the same endpoint id. No more messages will be received."},
           {7, "Unsupported health message (7)"},
           {9, "Unsupported health message (9)"}}) {
    // The code is appended as a char, so code 0 adds a real zero byte. Bytes after the code don't
    // make the frame invalid.
    auto got = decode_text(std::string("\x0d") + static_cast<char>(code) + "ignored");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<HealthStatus>(*got).code, code);
    EXPECT_EQ(std::get<HealthStatus>(*got).text(), text);
  }
  EXPECT_NE(HealthStatus{2}.text().find("Limits::client_rx"), std::string::npos);

  // The literal is in two parts because a hex escape takes every hex digit after it: joined up,
  // the d of "disk" would become part of the escape. The same holds for the other split literals
  // here.
  auto health = decode_text("\x0b" "disk on fire", ProtocolVersion::kV1);
  ASSERT_TRUE(health);
  EXPECT_EQ(std::get<Health>(*health).problem, "disk on fire");
}

// The limit covers the whole frame. A plain datagram has 1 + 32 + 1 = 34 bytes ahead of its
// contents, leaving 65502; a batch has two more for the segment size, leaving 65500.
TEST(RelayFrames, EncodesClientFramesWithinTheLimit) {
  Ids peer;
  auto datagrams = [&](std::size_t n, std::optional<std::uint16_t> segment) {
    return ClientToRelayMsg(SendDatagrams{peer.id, Datagrams{1, segment, Bytes(std::string(n, 'd'))}});
  };
  struct Case {
    std::size_t contents;
    std::optional<std::uint16_t> segment;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{65'502, std::nullopt, ""},
                                         {65'503, std::nullopt, "Exceeds max packet size (65536): 65537"},
                                         {65'500, 1200, ""},
                                         {65'501, 1200, "Exceeds max packet size (65536): 65537"},
                                         {0, std::nullopt, "Attempted to send empty packet"}}) {
    auto frame = encode(datagrams(c.contents, c.segment));
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << c.contents;
      EXPECT_EQ(frame->size(), c.contents == 0 ? 0 : 1 + 32 + 1 + (c.segment ? 2 : 0) + c.contents);
    } else {
      ASSERT_FALSE(frame) << c.contents;
      EXPECT_EQ(frame.error().to_string(), c.error);
    }
  }
  auto plain = encode(datagrams(3, std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::string("\x04") + id_text(peer.id) + "\x01" "ddd");
  // 0x0102 has two different bytes, so a swapped byte order would show. The segment size also
  // turns the type from 4 into 5.
  auto batch = encode(datagrams(3, 0x0102));
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, std::string("\x05") + id_text(peer.id) + "\x01\x01\x02" "ddd");
  PingData data{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(encode(Ping{data}).value(), std::string("\x09\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(encode(Pong{data}).value(), std::string("\x0a\x01\x02\x03\x04\x05\x06\x07\x08"));
}

// A batch frame has room for 65500 bytes of contents, which is 45 whole segments of 1452 (65340
// bytes). The 64 segments therefore take two frames, with 19 or more left for the second.
TEST(RelayFrames, SplitsABigBatchAtWholeSegments) {
  Ids peer;
  std::string contents;
  // Neighbouring segments get different letters, so lost or reordered segments show up in the
  // joined text.
  for (int i = 0; i < 64; ++i) contents += std::string(1452, static_cast<char>('a' + i % 26));
  Datagrams batch{0, 1452, Bytes(contents)};
  auto parts = split_for_frames(batch);
  ASSERT_EQ(parts.size(), 2u);
  std::string joined;
  for (const auto& part : parts) {
    EXPECT_EQ(part.contents.size() % 1452, 0u);
    auto frame = encode(SendDatagrams{peer.id, part});
    ASSERT_TRUE(frame) << frame.error().to_string();
    joined += part.contents.view();
  }
  EXPECT_EQ(joined, contents);
  // A shorter last segment stays last, and a lone remaining datagram is sent as one.
  auto tail = split_for_frames(Datagrams{0, 1452, Bytes(std::string(45 * 1452 + 1000, 'x'))});
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].contents.size(), 45u * 1452);
  EXPECT_EQ(tail[1].contents.size(), 1000u);
  // Without a segment size the piece is encoded as a plain datagram.
  EXPECT_FALSE(tail[1].segment_size);
  EXPECT_EQ(split_for_frames(Datagrams{0, 1200, Bytes(std::string(3600, 'x'))}).size(), 1u);
}

// A cut takes as many whole segments as the buffer holds: 4000 / 1200 gives 3, so 3600 bytes go
// first and 2400 stay for the next call. A short last segment that comes alone has its own length
// as stride.
TEST(RelayFrames, CutsReceivedBatchesIntoReceiveBuffers) {
  struct Case {
    std::string name;
    std::size_t contents;
    std::optional<std::uint16_t> segment;
    std::size_t buffer;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // length and stride per call; 0: dropped
  };
  for (const auto& c : std::vector<Case>{
           {"5 x 1200 into 4000", 6000, 1200, 4000, {{3600, 1200}, {2400, 1200}}},
           {"2 x 1200 + 100 into 1300", 2500, 1200, 1300, {{1200, 1200}, {1200, 1200}, {100, 100}}},
           {"segments larger than the buffer", 3000, 1500, 1400, {{0, 0}}},
           {"one datagram", 1600, std::nullopt, 1500, {{1600, 1600}}},  // the caller drops what does not fit
       }) {
    std::string bytes(c.contents, 'z');
    Datagrams pending{std::nullopt, c.segment, Bytes(bytes)};
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The call shortens `pending` itself, so each round goes on where the one before stopped.
      auto cut = cut_received(pending, c.buffer);
      EXPECT_EQ(cut.piece.size(), c.pieces[i].first) << c.name << " call " << i;
      if (cut.piece.size()) {
        EXPECT_EQ(cut.stride, c.pieces[i].second) << c.name << " call " << i;
      }
      // True on every call but the last. A batch whose segments don't fit ends at once with false,
      // so a caller won't retry it forever.
      EXPECT_EQ(cut.keep_rest, i + 1 < c.pieces.size()) << c.name << " call " << i;
    }
  }
}

TEST(RelayFrames, AuthenticationPieces) {
  Ids me;
  std::array<std::uint8_t, 32> exported;
  // Every byte differs, so the two halves of the exported material can't be mistaken for each
  // other.
  for (std::size_t i = 0; i < 32; ++i) exported[i] = static_cast<std::uint8_t>(i);
  auto header = key_material_header(me.key, exported);
  EXPECT_EQ(header.size(), 151u);
  EXPECT_EQ(encoding::base64url_decode(header)->size(), 113u);
  auto parsed = parse_key_material_header(header);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->public_key, me.id);
  EXPECT_TRUE(std::equal(parsed->suffix.begin(), parsed->suffix.end(), exported.begin() + 16));
  // Only the first 16 exported bytes are signed; the other 16 travel in the header as the suffix.
  // libsodium returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(parsed->signature.data(), exported.data(), 16, me.id.bytes().data()), 0);

  ClientAuthBody auth{me.id, me.key.sign(encoding::bytes_of(std::string("m")))};
  auto frame = encode_client_auth(auth);
  ASSERT_EQ(frame.size(), 98u);  // type and 97 bytes
  // After the type and the 32-byte key comes 0x40, which is 64, the size of the signature behind
  // it: 1 + 32 + 1 + 64 = 98.
  EXPECT_EQ(frame[33], '\x40');

  // 200 is above 127, the most one LEB128 byte can hold, so this reason needs a two-byte length.
  std::string long_reason(200, 'r');
  for (const auto& reason : {std::string("not on the list"), long_reason, std::string()}) {
    auto body = encode_denied_reason(reason);
    // An empty optional never equals a string, so the empty reason must come back as present but
    // empty text.
    EXPECT_EQ(decode_denied_reason(body), reason);
  }
  // 200 is 128 + 72: the low seven bits, 72, with the continuation bit set give 0xc8, and the
  // remaining 1 follows.
  EXPECT_EQ(encode_denied_reason(long_reason).substr(0, 2), std::string("\xc8\x01"));
  EXPECT_FALSE(decode_denied_reason(std::string("\x05" "abc")));  // shorter than its length
  EXPECT_EQ(HandshakeError(HandshakeError::Kind::kServerDeniedAuth, "not on the list").to_string(),
            "The relay denied our authentication (not on the list)");
}

// to_string() gives an error's own message only; the cause is reached through source(), and
// alternate() joins both with a colon.
TEST(RelayFrames, ConnectionErrorsKeepTheirSource) {
  ActiveRelayError dial(ActiveRelayError::Kind::kDial, {},
                        cause(ConnectError(ConnectError::Kind::kUnexpectedUpgradeStatus, "404")));
  EXPECT_EQ(dial.to_string(), "Failed to connect to relay server");
  ASSERT_NE(dial.source(), nullptr);
  EXPECT_EQ(dial.source()->to_string(), "Unexpected status during upgrade: 404");
  EXPECT_EQ(dial.alternate(), "Failed to connect to relay server: Unexpected status during upgrade: 404");
  EXPECT_EQ(ActiveRelayError(ActiveRelayError::Kind::kHandshake).to_string(), "Failed to handshake with relay server");
  EXPECT_EQ(ActiveRelayError(ActiveRelayError::Kind::kEstablished).to_string(), "Lost connection to relay server");
}

}  // namespace
}  // namespace yw::peer::relay
