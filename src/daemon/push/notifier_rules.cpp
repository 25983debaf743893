// The notifier's rules that need no state: the away policy and the category switches, the rate
// limit's reset time, the answered-today counter, which mounts are disks.
#include "daemon/push/notifier.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>

#include "daemon/notify/format.hpp"
#include "daemon/push/notifier_state.hpp"

namespace yw::daemon::push {

using namespace detail;


// Decides from plain arguments what a phone is told and what the notifier's counters and disk list
// hold, keeping nothing between calls. device_accepts first tests the category switch and then
// asks away_policy, whose answer also depends on the order of its tests: kinds such as "resolved"
// are settled before the mode is looked at, so even kSleep lets them through. The other functions
// stand alone and turn text or numbers into a value. Malformed input ends in an empty optional, a
// count that starts over or a skipped line.
AwayPolicy away_policy(std::optional<protocol::AwayMode> mode, std::string_view kind) {
  using M = protocol::AwayMode;
  if (one_of(kind, {"test", "resolved", "away_summary", "device_paired"})) return AwayPolicy::kDeliver;
  if (!mode) return routine_kind(kind) ? AwayPolicy::kDeliverSilently : AwayPolicy::kDeliver;
  switch (*mode) {
    case M::kShortBreak:
      if (routine_kind(kind)) return AwayPolicy::kDeliverSilently;
      if (one_of(kind, {"rate_limit", "digest"})) return AwayPolicy::kHold;
      if (kind == "turn_done") return AwayPolicy::kOnlyTask;
      return AwayPolicy::kDeliver;
    case M::kMeeting:
      if (routine_kind(kind) || one_of(kind, {"plan", "question", "permission"})) return AwayPolicy::kDeliverSilently;
      return AwayPolicy::kHold;
    case M::kSleep: return AwayPolicy::kHold;
  }
  return AwayPolicy::kDeliver;
}

// What the owner is asked, what the agents and routines did and the computer's own state reach
// every phone whatever its switches say, so a phone left at its defaults hears a turn end or a
// caught-up run; only the other kinds (reminders, disks, digests, updates…) obey the switch of
// the category they are sent under. The away modes still hold these back as they say.
bool device_accepts(std::string_view kind, NotifyCategory category, std::string_view collapse_key,
                    const protocol::NotifyPrefs& prefs, std::optional<protocol::AwayMode> mode) {
  // Kinds listed here ignore the category switch but still go through away_policy below. A kind
  // left out, such as "disk", is dropped when its category is off.
  const bool past_switch =
      routine_kind(kind) || one_of(kind, {"plan", "question", "resolved", "turn_done", "permission", "rate_limit",
                                          "agent_error", "host_online", "host_offline", "away_summary", "device_paired"});
  if (!past_switch && !category_enabled(prefs, category)) return false;
  switch (away_policy(mode, kind)) {
    case AwayPolicy::kHold: return false;
    // A short break lets a turn end through by its collapse key: "task:1:done" passes, while
    // "chat:a:done" and a bare "task" do not.
    case AwayPolicy::kOnlyTask: return collapse_key.size() >= 5 && collapse_key.starts_with("task:");
    case AwayPolicy::kDeliver:
    case AwayPolicy::kDeliverSilently: return true;
  }
  return true;
}

// A "reset_at=" mark decides alone. If its value is no whole integer the result is empty, and the
// clock search further down is not tried: "reset_at=soon, at 19:05" gives nothing.
std::optional<std::string> rate_limit_reset(std::string_view text) {
  // from_chars takes no leading plus, so one is stripped first. The p == end test demands that the
  // whole word is digits, so "123x" fails instead of reading as 123.
  auto number = [](std::string_view word, std::int64_t& out) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || (word.front() == '-' && word.size() == 1)) return false;
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, out);
    return ec == std::errc() && p == end;
  };
  if (auto at = text.find("reset_at="); at != std::string_view::npos) {
    const auto words = notify::format::words(text.substr(at + 9));
    if (words.empty()) return std::nullopt;
    std::string_view word = words.front();
    // "+-5" is no integer: a sign, then digits.
    if (word.starts_with('+') && word.size() > 1 && word[1] == '-') return std::nullopt;
    std::int64_t ms = 0;
    if (!number(word, ms)) return std::nullopt;
    return clock::local_hhmm(ms);
  }
  // The part must be exactly two characters and no more than the limit, so "24" fails as an hour,
  // "60" as a minute, and the "7" of "7:05" for its length.
  auto two_digits = [](std::string_view part, unsigned limit) {
    if (part.size() != 2) return false;
    std::string_view digits = part.starts_with('+') ? part.substr(1) : part;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= limit;
  };
  for (const std::string& raw : notify::format::words(text)) {
    // Trimming both ends to digits and colons turns "(23:59)" into "23:59" and "19:05." into
    // "19:05". A word that still fails is passed over and the next one tried.
    std::string_view word = raw;
    auto keep = [](char c) { return (c >= '0' && c <= '9') || c == ':'; };
    while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
    const auto colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    if (two_digits(word.substr(0, colon), 23) && two_digits(word.substr(colon + 1), 59)) return std::string(word);
  }
  return std::nullopt;
}

// The stored text is a day, one space and a count. Another day, no stored text or an unreadable
// count leaves count at 0, so the result is today with 1.
std::string answered_today_next(std::optional<std::string_view> stored, std::string_view today) {
  std::uint64_t count = 0;
  if (stored) {
    const auto space = stored->find(' ');
    if (space != std::string_view::npos && stored->substr(0, space) == today) {
      std::string_view number = stored->substr(space + 1);
      if (number.starts_with('+')) number.remove_prefix(1);
      // Parsing is 32-bit but the sum is 64-bit: 4294967295 becomes 4294967296 without wrapping,
      // and reading that back fails the parse and starts again at 1.
      std::uint32_t value = 0;
      const char* end = number.data() + number.size();
      if (!number.empty() && number.front() != '-' && number.front() != '+') {
        auto [p, ec] = std::from_chars(number.data(), end, value);
        if (ec == std::errc() && p == end) count = value;
      }
    }
  }
  return std::string(today) + " " + std::to_string(count + 1);
}

std::vector<std::string> real_disk_mounts(std::string_view mounts) {
  static const std::set<std::string, std::less<>> kPseudo = {
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "cgroup", "cgroup2", "securityfs", "pstore", "bpf",
      "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs", "binfmt_misc", "rpc_pipefs",
      "nsfs", "overlay", "squashfs", "ramfs", "efivarfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd",
      "devfs", "iso9660", "udf"};
  std::vector<std::string> out;
  std::istringstream lines{std::string(mounts)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source, point, type;
    if (!(fields >> source >> point >> type)) continue;
    // /proc/self/mounts writes a space in a path as \040.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // The bound makes sure three characters follow the backslash. "\040" is octal for 32, a
      // space; i += 3 and the loop's own ++i then step over all four characters.
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string octal = point.substr(i + 1, 3);
        if (octal.size() == 3 && std::ranges::all_of(octal, [](char c) { return c >= '0' && c <= '7'; })) {
          decoded += static_cast<char>(std::stoi(octal, nullptr, 8));
          i += 3;
          continue;
        }
      }
      decoded += point[i];
    }
    // This also drops a root whose type is listed, such as an overlay; the check after the loop
    // puts "/" back.
    if (kPseudo.contains(type)) continue;
    // Real disks are block devices; "/" is always watched.
    if (decoded != "/" && !source.starts_with("/dev/")) continue;
    if (decoded != "/" && (decoded.starts_with("/proc") || decoded.starts_with("/sys") || decoded.starts_with("/run") ||
                           decoded.starts_with("/dev") || decoded.starts_with("/snap/") || decoded == "/boot/efi"))
      continue;
    // A mount point listed twice is kept once, at its first position.
    if (std::ranges::find(out, decoded) == out.end()) out.push_back(std::move(decoded));
  }
  if (std::ranges::find(out, std::string("/")) == out.end()) out.insert(out.begin(), "/");
  return out;
}

// With a total of 0 there is no fraction to give. More available than total counts as nothing
// used, since the unsigned subtraction would otherwise wrap to a huge number.
std::optional<double> used_fraction(std::uint64_t total, std::uint64_t available) {
  if (total == 0) return std::nullopt;
  const std::uint64_t used = available > total ? 0 : total - available;
  return static_cast<double>(used) / static_cast<double>(total);
}

}  // namespace yw::daemon::push
