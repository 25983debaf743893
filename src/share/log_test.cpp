// The signed session log on real SQLite files: one store per computer, the chain checked
// against the Python implementation of the same layouts.
#include "share/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "share/test_support.hpp"
#include "store/test_support.hpp"

namespace yw::share {
namespace {
struct LineAnswer {
  std::string digest;
  std::string sig;
  std::string hash;
};
struct LogAnswer {
  std::vector<LineAnswer> lines;
  std::string host_public;
  std::string guest_public;
};
}  // namespace
}  // namespace yw::share

// A specialization cannot be written inside yw::share, so the test namespaces close above and open
// again below. It must come before the first use of python<LogAnswer>.
template <> struct yw::json::Describe<yw::share::LineAnswer> {
  using T = yw::share::LineAnswer;
  static constexpr std::string_view name = "LineAnswer";
  static constexpr auto fields = std::tuple{field("digest", &T::digest), field("sig", &T::sig), field("hash", &T::hash)};
};
template <> struct yw::json::Describe<yw::share::LogAnswer> {
  using T = yw::share::LogAnswer;
  static constexpr std::string_view name = "LogAnswer";
  static constexpr auto fields = std::tuple{field("lines", &T::lines), field("host_public", &T::host_public),
                                            field("guest_public", &T::guest_public)};
};

namespace yw::share {
namespace {

using protocol::LogEvent;
using protocol::ShareLogEntry;
using protocol::ShareSide;
using protocol::Where;

constexpr std::string_view kSession = "5b1e0c9a-3f7d-4e21-9a6b-2c8d4f0e1a37";
constexpr std::int64_t kLogNow = 1'766'000'000'000;

// One computer of a session: its own store file, its session key, the other's public key.
class Computer {
 public:
  // Opens a store and inserts the session row with both public keys, which read_page needs to know
  // its own side and to verify signatures. `side` decides which key goes into the host slot. A
  // failure throws, so no test runs on a half-built computer.
  Computer(ShareSide side, const peer::SecretKey& mine, const peer::SecretKey& theirs)
      : side_(side), key_(mine), peer_(theirs.public_key().bytes()) {
    auto opened = store::Store::open(dir_.db());
    if (!opened) throw std::runtime_error(opened.error().full());
    store_.emplace(std::move(*opened));
    protocol::Identity identity{.side = side};
    (side == ShareSide::kHost ? identity.host : identity.guest).bytes = mine.public_key().bytes();
    (side == ShareSide::kHost ? identity.guest : identity.host).bytes = *peer_;
    auto inserted = store_->insert_share_session(kSession, json::to_text(identity), kLogNow);
    if (!inserted || !*inserted) throw std::runtime_error("session row");
  }
  // Built afresh on each call, so it carries the current written_. It points at the signing key,
  // which must outlive it.
  LogSession session() const {
    return LogSession{.session_id = kSession, .mine = side_, .signing_key = &key_, .peer_session_key = peer_,
                      .lines_written = written_};
  }
  // Plays the caller's part for append_own_line by counting the stored line in written_. A skipped
  // line throws here, so the budget test calls append_own_line directly.
  ShareLogEntry write(LogEvent event, std::string_view detail, std::int64_t now = kLogNow) {
    auto line = append_own_line(*store_, session(), event, detail, now);
    if (!line || !*line) throw std::runtime_error(line ? "no line" : line.error().full());
    ++written_;
    return **line;
  }
  Result<void> take(const ShareLogEntry& line, std::int64_t now = kLogNow) {
    return receive_line(*store_, session(), line, now);
  }
  std::vector<store::ShareLogRow> rows() const { return *store_->share_log_entries(kSession); }
  const store::Store& db() const { return *store_; }
  // Public so that a test can spend the budget without writing 255 lines.
  std::uint64_t written_ = 0;

 private:
  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory still exists.
  store::testing::TempDir dir_;
  std::optional<store::Store> store_;
  ShareSide side_;
  const peer::SecretKey& key_;
  std::optional<Bytes32> peer_;
};

class SignedLog : public ::testing::Test {
 protected:
  // A line as the guest would send it, signed with the guest's session key.
  ShareLogEntry guest_line(std::uint64_t seq, std::int64_t at, std::string detail, Where on = Where::kHere,
                           LogEvent event = LogEvent::kJoined) const {
    // Made without guest_'s store, so tests can use numbers, times and sizes that append_own_line
    // would not produce. The digest is taken before `detail` is moved into the entry.
    const Bytes32 digest = line_digest(LineFields{.session_id = kSession,
                                                  .origin = ShareSide::kGuest,
                                                  .origin_seq = seq,
                                                  .at = at,
                                                  .side = on == Where::kHere ? ShareSide::kGuest : ShareSide::kHost,
                                                  .event = event,
                                                  .detail = detail});
    return ShareLogEntry{.session_id = std::string(kSession), .seq = seq, .at = at, .on = on, .event = event,
                         .detail = std::move(detail), .prev = "", .hash = encode_hex(digest),
                         .sig = encode_hex(guest_key_.sign(digest))};
  }
  // An empty string means accepted, whether the line was stored or dropped as a repeat.
  std::string error_of(const ShareLogEntry& line, std::int64_t now = kLogNow) {
    auto taken = host_.take(line, now);
    return taken ? std::string() : taken.error().message();
  }

  // The keys come before the computers because each Computer keeps a reference to its own key.
  peer::SecretKey host_key_ = testing::key_from(40);
  peer::SecretKey guest_key_ = testing::key_from(41);
  Computer host_{ShareSide::kHost, host_key_, guest_key_};
  Computer guest_{ShareSide::kGuest, guest_key_, host_key_};
};

// Compares digests, signatures and chain hashes with values computed elsewhere, so a changed
// layout shows even if this code still agrees with itself.
TEST_F(SignedLog, ChainMatchesTheSecondImplementationOnBothComputers) {
  const ShareLogEntry invited = host_.write(LogEvent::kInviteCreated, "hour");
  const ShareLogEntry joined = host_.write(LogEvent::kJoined, "");
  // Written before the guest takes a host line, so it is row 1 in the guest's log but row 3 in the
  // host's.
  const ShareLogEntry guest_joined = guest_.write(LogEvent::kJoined, "", kLogNow + 5);
  ASSERT_TRUE(host_.take(guest_joined));
  ASSERT_TRUE(guest_.take(invited));
  ASSERT_TRUE(guest_.take(joined));
  // Not passed to the guest, whose log ends at three rows. The text holds a character outside
  // ASCII, so the digest is also compared over multi-byte text.
  host_.write(LogEvent::kAccepted, "v1 \u00e7");

  const auto line = [](std::string_view origin, int seq, std::int64_t at, std::string_view side, std::string_view event,
                       std::string_view detail) {
    return fmt::format(R"({{"origin":"{}","origin_seq":{},"at":{},"side":"{}","event":"{}","detail":"{}"}})", origin,
                       seq, at, side, event, detail);
  };
  const std::string host1 = line("host", 1, kLogNow, "host", "invite_created", "hour");
  const std::string host2 = line("host", 2, kLogNow, "host", "joined", "");
  const std::string guest1 = line("guest", 1, kLogNow + 5, "guest", "joined", "");
  const std::string host3 = line("host", 3, kLogNow, "host", "accepted", "v1 \u00e7");
  const auto expected = [&](const std::vector<std::string>& lines) {
    return testing::python<LogAnswer>(fmt::format(R"({{"op":"log","session_id":"{}","host_seed":"{}",)"
                                                  R"("guest_seed":"{}","lines":[{}]}})",
                                                  kSession, testing::hex(testing::filled(40)),
                                                  testing::hex(testing::filled(41)), fmt::join(lines, ",")));
  };
  // Each computer chains in its own storing order; the signatures are the same.
  for (const auto& [computer, order] : {std::pair{&host_, std::vector{host1, host2, guest1, host3}},
                                        std::pair{&guest_, std::vector{guest1, host1, host2}}}) {
    // Asked once per computer, because the same lines in another order give other chain hashes.
    const LogAnswer answer = expected(order);
    const auto rows = computer->rows();
    ASSERT_EQ(rows.size(), answer.lines.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(rows[i].sig, answer.lines[i].sig) << i;
      EXPECT_EQ(rows[i].hash, answer.lines[i].hash) << i;
      EXPECT_EQ(rows[i].prev, i == 0 ? "" : answer.lines[i - 1].hash);
      EXPECT_EQ(to_wire(rows[i])->hash, answer.lines[i].digest);
    }
  }
  EXPECT_EQ(invited.hash, expected({host1}).lines[0].digest);
  EXPECT_EQ(invited.seq, 1u);
  EXPECT_EQ(invited.on, Where::kHere);
  EXPECT_EQ(invited.prev, "");
}

// One stored row gives two answers: to_entry compares its side, host, with the viewer, guest, and
// says kThere; to_wire compares it with the writer, host, and says kHere.
TEST_F(SignedLog, ReceivedLineShowsFromTheReceiversView) {
  ASSERT_TRUE(guest_.take(host_.write(LogEvent::kInviteCreated, "hour")));
  const auto rows = guest_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "host");
  EXPECT_EQ(rows[0].side, "host");
  EXPECT_EQ(to_entry(rows[0], ShareSide::kGuest)->on, Where::kThere);
  EXPECT_EQ(to_wire(rows[0])->on, Where::kHere);
}

// Each refused case must stop at its own message. The cases share host_'s log, and refused lines
// store nothing, so number 1 stays free until the last case takes it.
TEST_F(SignedLog, ReceiveChecksRunInOrder) {
  constexpr std::int64_t kDay = 86'400'000;
  ShareLogEntry other_session = guest_line(1, kLogNow, "");
  other_session.session_id = "another";
  ShareLogEntry bad_hash = guest_line(1, kLogNow, "");
  bad_hash.hash[0] = bad_hash.hash[0] == '0' ? '1' : '0';
  ShareLogEntry bad_sig = guest_line(1, kLogNow, "");
  bad_sig.sig[5] = bad_sig.sig[5] == '0' ? '1' : '0';
  ShareLogEntry short_sig = guest_line(1, kLogNow, "");
  // 127 digits cannot decode to 64 bytes, and check_received refuses them before next_row would.
  short_sig.sig.pop_back();
  ShareLogEntry upper = guest_line(1, kLogNow, "x");
  // The digest check decodes the text, so letter case must not matter. This line is refused later,
  // because number 1 is taken by then, which shows that it got past the digest check.
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Number 256 is the highest to pass the first check; with nothing stored it then fails as a gap.
  // The last case sits exactly on the limits for size and time.
  struct Case {
    const char* what;
    ShareLogEntry line;
    std::string error;  // empty: stored
  } cases[] = {
      {"257", guest_line(257, kLogNow, ""), "shared session log limit exceeded"},
      {"256 reaches the later checks", guest_line(256, kLogNow, "", Where::kHere), "log line out of order: expected 1, got 256"},
      {"another session", other_session, "log line of another session"},
      {"seq 0", guest_line(0, kLogNow, ""), "log line numbers start at 1"},
      {"2001 bytes", guest_line(1, kLogNow, std::string(2001, 'd')), "log line is too long"},
      {"a day and 1 ms early", guest_line(1, kLogNow - kDay - 1, ""), "log line is dated too far from now"},
      {"a day and 1 ms late", guest_line(1, kLogNow + kDay + 1, ""), "log line is dated too far from now"},
      {"hash", bad_hash, "log line does not match its digest"},
      {"signature", bad_sig, "log line has a bad signature"},
      {"short signature", short_sig, "log line has a bad signature"},
      {"2000 bytes, a day early, upper-case hash", guest_line(1, kLogNow - kDay, std::string(2000, 'd')), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.line), c.error) << c.what;
  EXPECT_EQ(host_.rows().size(), 1u);
  EXPECT_EQ(error_of(upper), "log line number was used for another line");
  // Changes a copy, so host_ keeps its key. The line itself is a valid number 2, which leaves the
  // missing key as the reason for the refusal.
  LogSession no_key = host_.session();
  no_key.peer_session_key.reset();
  auto refused = receive_line(host_.db(), no_key, guest_line(2, kLogNow, ""), kLogNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shared peer key missing");
}

TEST_F(SignedLog, RepeatsAreDroppedAndGapsRefused) {
  for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(error_of(guest_line(seq, kLogNow, "n")), "");
  EXPECT_EQ(error_of(guest_line(2, kLogNow, "n")), "");  // the same line again
  EXPECT_EQ(host_.rows().size(), 3u);
  EXPECT_EQ(error_of(guest_line(2, kLogNow, "changed")), "log line number was used for another line");
  EXPECT_EQ(error_of(guest_line(5, kLogNow, "n")), "log line out of order: expected 4, got 5");
  EXPECT_EQ(host_.rows().size(), 3u);
}

TEST_F(SignedLog, OwnLinesKeepTheirBudgetAndCutTheirDetail) {
  // The two-byte character would fill bytes 2000 and 2001, so a cut at 2000 would split it. It
  // goes as a whole and 1999 bytes stay.
  const std::string long_detail = std::string(1999, 'a') + "\u00e7";  // 2001 bytes
  const ShareLogEntry cut = host_.write(LogEvent::kJoined, long_detail);
  EXPECT_EQ(cut.detail, std::string(1999, 'a'));
  EXPECT_EQ(host_.write(LogEvent::kJoined, std::string(2000, 'b')).detail.size(), 2000u);

  // The store holds only two lines at this point. 255 + 1 is over the limit, so the link line is
  // skipped; the end line adds 0, passes, and gets number 3 from the store's count, not from
  // written_.
  host_.written_ = 255;
  auto skipped = append_own_line(host_.db(), host_.session(), LogEvent::kLinkLost, "", kLogNow);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());
  auto ended = append_own_line(host_.db(), host_.session(), LogEvent::kEnded, "ended", kLogNow);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->seq, 3u);

  // The refusals below use kEnded because, with written_ at 255, another event would return early
  // with no line and no error.
  LogSession keyless = host_.session();
  keyless.signing_key = nullptr;
  EXPECT_EQ(append_own_line(host_.db(), keyless, LogEvent::kEnded, "", kLogNow).error().message(),
            "shared session signing key missing");
  LogSession bad_id = host_.session();
  bad_id.session_id = "bad id";
  EXPECT_EQ(append_own_line(host_.db(), bad_id, LogEvent::kEnded, "", kLogNow).error().message(), "bad session id");
  EXPECT_EQ(host_.rows().size(), 3u);
}

TEST_F(SignedLog, PagesReportATamperedChain) {
  for (int i = 0; i < 3; ++i) host_.write(LogEvent::kExtended, std::to_string(i + 1));
  // kThere from the guest means the host, so the row gets side host and shows as kHere in the
  // host's page.
  ASSERT_TRUE(host_.take(guest_line(1, kLogNow, "", Where::kThere, LogEvent::kBlocked)));
  protocol::GetShareLog all{.session_id = std::string(kSession)};
  auto page = read_page(host_.db(), all, std::nullopt);
  ASSERT_TRUE(page) << page.error().full();
  EXPECT_TRUE(page->intact);
  ASSERT_EQ(page->entries.size(), 4u);
  EXPECT_EQ(page->entries[0].seq, 4u);  // newest first
  EXPECT_EQ(page->entries[0].on, Where::kHere);  // the guest's line about the host
  EXPECT_FALSE(page->has_older);

  // A limit of 0 is raised to 1, so one of the four lines is given and older ones remain.
  auto one = read_page(host_.db(), {.session_id = std::string(kSession), .limit = 0}, std::nullopt);
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_TRUE(one->has_older);
  auto blocked = read_page(host_.db(), {.session_id = std::string(kSession), .filter = protocol::LogFilter::kBlocked},
                           std::nullopt);
  ASSERT_EQ(blocked->entries.size(), 1u);
  EXPECT_EQ(blocked->entries[0].event, LogEvent::kBlocked);
  // The request has no id, so the running session in the last argument is used. The filter asks
  // for side guest, which no row here has.
  auto there = read_page(host_.db(), {.filter = protocol::LogFilter::kThere}, kSession);
  EXPECT_TRUE(there->entries.empty());  // the guest's line is about the host

  // Leaves hash and signature as they were, so the digest computed from the row no longer fits its
  // signature. The page still gives all four entries, the changed text included; newest first,
  // index 2 is seq 2.
  store::testing::sql(host_.db(), "UPDATE share_log SET detail = '9' WHERE seq = 2");
  auto tampered = read_page(host_.db(), all, std::nullopt);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->intact);
  EXPECT_EQ(tampered->entries.size(), 4u);
  EXPECT_EQ(tampered->entries[2].detail, "9");
}

TEST_F(SignedLog, PagesOfUnknownOrInvalidSessions) {
  auto none = read_page(host_.db(), {.session_id = "no-such-session"}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(none->intact);
  EXPECT_FALSE(none->has_older);
  auto invalid = read_page(host_.db(), {.session_id = "a b"}, std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid shared session id");
  // Without an id: the latest stored session.
  host_.write(LogEvent::kJoined, "");
  // With neither an id nor a running session, the first listed session is taken; this store holds
  // just one.
  auto latest = read_page(host_.db(), {}, std::nullopt);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->entries.size(), 1u);
}

}  // namespace
}  // namespace yw::share
