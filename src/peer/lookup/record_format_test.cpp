// The signed address record against a second implementation in Python
// (tests/fakes/signed_record.py): our bytes verify there, its bytes read here, and every
// broken record is refused with its reason.
#include "peer/lookup/record_format.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex_bytes(const Bytes& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
// Takes two digits at a time and drops a lone last character, such as the newline that ends a
// program's output: "2a\n" gives the single byte 42. Text that is not hex makes std::stoi throw,
// so an error message from Python fails the test here.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs the Python codec and returns its standard output.
std::string python(std::vector<std::string> args) {
  test::TempDir dir;
  std::string command = "python3 " + (std::filesystem::path(YW_FAKES) / "signed_record.py").string();
  // The single quotes keep the shell from reading the brackets of an IPv6 address as a pattern. An
  // argument must therefore hold no single quote itself.
  for (auto& a : args) command += " '" + a + "'";
  // Errors go into the same file as the output, so a Python traceback shows up in the failed
  // comparison. The exit status is not looked at; the text is the only sign of failure.
  command += " > " + (dir / "out").string() + " 2>&1";
  (void)std::system(command.c_str());
  return test::read_file(dir / "out");
}

std::string z32(const SecretKey& key) { return z32_encode(key.public_key().bytes()); }

// Each text is tried as a socket address first, and whatever does not parse as one must be a relay
// URL.
EndpointData data_of(std::initializer_list<std::string_view> addrs, std::optional<std::string> user_data = {}) {
  EndpointData data;
  for (auto a : addrs) {
    if (auto ip = parse_socket_addr(a)) {
      data.addrs.insert(*ip);
    } else {
      data.addrs.insert(*RelayUrl::parse(a));
    }
  }
  data.user_data = std::move(user_data);
  return data;
}

TEST(SignedRecordFormat, OurRecordsVerifyInPythonAndPythonsReadHere) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::string name;
    EndpointData data;
    std::vector<std::string> txt;
  };
  // With "user-data=" in front the string has 310 bytes, so the writer has to split it into 255
  // and 55 and both readers have to join it again.
  const std::string long_text(300, 'u');  // over one character-string
  std::vector<Case> cases = {
      {"a relay, two addresses and user data",
       data_of({"https://relay.example./", "192.0.2.1:7", "[2001:db8::1]:4433"}, "me"),
       {"relay=https://relay.example./", "addr=192.0.2.1:7", "addr=[2001:db8::1]:4433", "user-data=me"}},
      {"nothing at all", EndpointData{}, {}},
      {"user data longer than 255 bytes", data_of({}, long_text), {"user-data=" + long_text}},
  };
  CustomAddr custom{7, {1, 2}};
  cases[0].data.addrs.insert(custom);  // no text form a reader could take back: left out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_txt(c.data), c.txt);
    auto key = SecretKey::generate();
    auto ours = sign_record(key, c.data, 30, 1'765'000'000'123'456);
    ASSERT_TRUE(ours) << ours.error().to_string();
    // The Python side prints the stamp first, then one line per TXT string in packet order. For
    // the empty data the stamp line is all there is.
    std::string want = "ts=1765000000123456\n";
    for (auto& t : c.txt) want += t + "\n";
    EXPECT_EQ(python({"verify", z32(key), hex_bytes(*ours)}), want);

    // The seed goes over as hex so that both sides sign with the same key; 30 is the ttl and 42
    // the stamp, the same two values as in the call below.
    std::vector<std::string> args{"sign", hex_bytes(Bytes(key.seed().begin(), key.seed().end())), "30", "42"};
    args.insert(args.end(), c.txt.begin(), c.txt.end());
    Bytes theirs = unhex(python(args));
    // The same packet and stamp give the same bytes: Ed25519 signatures are deterministic.
    auto ours_at_42 = sign_record(key, c.data, 30, 42);
    // Equal bytes need more than equal signatures: both encoders must also lay out the DNS packet
    // in the same way, splits of long strings included.
    EXPECT_EQ(theirs, *ours_at_42);
    auto read = DareRecordFormat().verify(theirs, key.public_key());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->txt, c.txt);
  }
}

// A packet of our own making, for what our writer never writes: questions, compression,
// records of other names and types.
struct PacketBuilder {
  Bytes out;
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Each label is its length byte and its characters, and a zero byte ends the name: "_dare"
  // starts with 5. Labels must stay under 64 bytes, because a byte with both top bits set marks a
  // pointer instead.
  void name(std::initializer_list<std::string> labels) {
    for (auto& l : labels) {
      out.push_back(static_cast<std::uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
  }
  // The two top bits mark a compression pointer and the other 14 hold an offset from the start of
  // the packet, so 12 is written as C0 0C.
  void pointer(std::uint16_t at) { u16(static_cast<std::uint16_t>(0xC000 | at)); }
  // Writes what follows the name: type, class IN, a ttl of 30 as two halves, the data length and
  // one character-string. For "addr=1" the data length is 7 and the string's own length 6. The
  // text may have at most 255 bytes.
  void rr(std::uint16_t type, std::string_view txt) {
    u16(type);
    u16(1);
    u16(0);
    u16(30);
    u16(static_cast<std::uint16_t>(txt.size() + 1));
    out.push_back(static_cast<std::uint8_t>(txt.size()));
    out.insert(out.end(), txt.begin(), txt.end());
  }
  // Twelve bytes in all, so the first name of a packet starts at offset 12. 0x8400 marks an
  // authoritative response.
  void header(std::uint16_t questions, std::uint16_t answers, std::uint16_t additional = 0) {
    u16(0);
    u16(0x8400);
    u16(questions);
    u16(answers);
    u16(0);
    u16(additional);
  }
};

// Puts a valid signature around any packet, even a malformed one, so that a refusal comes from the
// packet and not from the signature check.
Bytes signed_form(const SecretKey& key, const Bytes& packet, std::uint64_t ts = 1) {
  auto signature = key.sign(record_signable(ts, packet));
  Bytes out(signature.begin(), signature.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ts >> shift));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

TEST(SignedRecordFormat, TheReaderTakesOnlyTheIdsRecordsAndRefusesBrokenOnes) {
  ASSERT_GE(sodium_init(), 0);
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  const std::string id = z32(key);

  // A question, the id's TXT record with its name upper-cased, a TXT under another name, an A
  // record, and an additional TXT whose name is a pointer back to the first answer's.
  PacketBuilder mixed;
  mixed.header(1, 3, 1);
  mixed.name({"_dare", id});
  // A question ends after its type and class; it has no ttl and no data, which is why rr() is not
  // used here.
  mixed.u16(16);
  mixed.u16(1);
  // Taken before the name is written, so that it is the offset of the name's first length byte,
  // where the pointer below must lead.
  const std::uint16_t first_answer = static_cast<std::uint16_t>(mixed.out.size());
  std::string upper = id;
  // DNS names compare without regard to case, so the reader has to find the record under this
  // spelling too.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  mixed.name({"_DARE", upper});
  mixed.rr(16, "relay=https://relay.example./");
  mixed.name({"_dare", z32(other)});
  mixed.rr(16, "addr=192.0.2.9:9");
  mixed.name({"_dare", id});
  mixed.rr(1, "abcd");
  mixed.pointer(first_answer);
  mixed.rr(16, "addr=192.0.2.1:7");
  auto read = DareRecordFormat().verify(signed_form(key, mixed.out), key.public_key());
  ASSERT_TRUE(read) << read.error().to_string();
  // The additional record counts like an answer and comes after it, as in the packet. The other
  // id's record and the A record leave no trace.
  EXPECT_EQ(read->txt, (std::vector<std::string>{"relay=https://relay.example./", "addr=192.0.2.1:7"}));

  auto good = *sign_record(key, data_of({"192.0.2.1:7"}), 30, 5);
  Bytes flipped = good;
  // The last byte belongs to the packet, which the signature covers, so one changed bit is enough
  // to break it.
  flipped.back() ^= 1;
  PacketBuilder forward;  // a pointer to itself would loop for ever
  forward.header(0, 1);
  // The header fills bytes 0 to 11, so offset 12 is the place of this very pointer.
  forward.pointer(12);
  forward.rr(16, "addr=192.0.2.1:7");
  PacketBuilder trailing;
  // The header counts no records, so the one byte that follows belongs to nothing.
  trailing.header(0, 0);
  trailing.out.push_back(0);
  PacketBuilder overrun;  // a TXT string longer than its record
  overrun.header(0, 1);
  overrun.name({"_dare", id});
  overrun.rr(16, "addr=1");
  // The packet ends with the string's length byte and the six characters of "addr=1", so the
  // seventh byte from the end is that length. It now claims 60 bytes in a record of 7.
  overrun.out[overrun.out.size() - 7] = 60;
  PacketBuilder short_count;  // says two answers, holds one
  // After the one record the reader looks for a second name at the very end of the packet, hence
  // the error about a name.
  short_count.header(0, 2);
  short_count.name({"_dare", id});
  short_count.rr(16, "addr=1");
  struct Case {
    std::string name;
    Bytes body;
    std::string error;
  };
  // The sizes sit right at the limits: 71 bytes is one less than signature and stamp, and 1,001 is
  // one more than a packet may have.
  const Case cases[] = {
      {"signed by another key", *sign_record(other, data_of({"192.0.2.1:7"}), 30, 5),
       "signature does not match the endpoint id"},
      {"a changed byte", flipped, "signature does not match the endpoint id"},
      {"shorter than signature and stamp", Bytes(good.begin(), good.begin() + 71), "packet too short"},
      {"a packet over 1,000 bytes", signed_form(key, Bytes(1001, 0)), "packet larger than 1000 bytes"},
      {"a pointer that does not point back", signed_form(key, forward.out), "compression pointer does not point back"},
      {"bytes after the last record", signed_form(key, trailing.out), "bytes after the last record"},
      {"a TXT string past its record", signed_form(key, overrun.out), "TXT string runs past its record"},
      {"fewer records than counted", signed_form(key, short_count.out), "name runs past the packet"},
      {"a header cut short", signed_form(key, Bytes{0, 0, 0x84}), "packet ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = DareRecordFormat().verify(c.body, key.public_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
}

TEST(SignedRecordFormat, ARecordOverTheLimitIsNotSigned) {
  auto key = SecretKey::generate();
  // 850 bytes leave room for the header, the name and the length bytes. The 1,000 below fill the
  // limit before "user-data=" and the rest are even added.
  auto fits = sign_record(key, data_of({}, std::string(850, 'u')), 30, 1);
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), kRecordHeaderLen + kRecordPacketLimit);
  auto over = sign_record(key, data_of({}, std::string(1000, 'u')), 30, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "packet larger than 1000 bytes");
}

}  // namespace
}  // namespace yw::peer
