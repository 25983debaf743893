// device_params.hpp: the params records of the methods for the client's own bookkeeping,
// paired devices and pairing, the phone's away periods, push and notification settings, the
// screen and clipboard, folders, system figures and the server and update methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/fieldless.hpp"
#include "protocol/language.hpp"
#include "protocol/notify_prefs.hpp"

namespace yw::protocol {

// Records without fields: any object or an empty array, never null.
struct ListDevices {};
// The type alone tells one of these requests from another, which is why each has its own struct
// instead of a shared empty one: Describe is specialised per type and gives each its name.
struct GetApprovalChallenge {};
struct GetApprovalStatus {};
struct OpenPairing {};
struct GetPendingPairing {};
struct EndAway {};
struct GetAway {};
struct GetAwaySummary {};
struct SendTestNotification {};
struct GetClipboard {};
struct GetSystemSnapshot {};
struct GetTodayStats {};
struct GetServerInfo {};
struct GetUpdate {};
struct CheckUpdate {};
struct InstallUpdate {};

// Both keys have defaults, so {} reads as no language and no features.
struct SetClientFeatures {
  // A null and a missing key both end as none; code using this record cannot tell them apart.
  std::optional<Language> language{};
  std::vector<std::string> features{};
};

// One journal line. Both keys are required, and an entry lacking one makes the whole ClientJournal
// fail to read.
struct JournalEntry {
  std::int64_t at = 0;
  std::string text{};
};

// `entries` has no default: an empty journal is sent as [] and a missing key is an error.
struct ClientJournal {
  std::vector<JournalEntry> entries{};
};

// Reading asks only that `id` is a text; whether such a device exists is not checked here, and ""
// reads too.
struct RevokeDevice {
  std::string id{};
};

struct SetDeviceRole {
  std::string id{};
  // Must be sent: the field has no Default below, so kView is only the value of a record built in
  // code.
  DeviceRole role = DeviceRole::kView;
};

// The key text is taken as sent; the phone link decodes and checks it.
struct RegisterApprovalKey {
  std::string public_key{};
  bool weak = false;
};

// Two independent flags that are false when absent, so {} asks for neither.
struct GetPairingOffer {
  bool refresh = false;
  bool setup = false;
};

// Also the body of the pair-confirm route.
struct ConfirmPairing {
  std::string id{};
};

// Also the body of the pair-refuse route.
struct RefusePairing {
  std::string id{};
};

// Needs `mode`, `safe_steps` and `source` on every call; `until` alone may be missing or null.
struct SetAway {
  AwayMode mode = AwayMode::kShortBreak;
  std::optional<std::int64_t> until{};  // Unix ms
  bool safe_steps = false;
  AwaySource source = AwaySource::kApp;
};

// The keys and the signature are plain texts here; push registration decodes and checks them.
struct RegisterPush {
  std::optional<Language> language{};
  std::string apns_token{};
  PushEnv env = PushEnv::kSandbox;
  std::string topic{};
  std::string phone_key{};
  std::string content_key_b64{};
  // Unsigned, so a negative number fails while reading.
  std::uint64_t ts = 0;
  std::string sig{};
};

// Each field is optional with a default, so {} reads as a request that states nothing. Optional
// flags keep "not sent" apart from false.
struct RegisterLive {
  std::optional<bool> enabled{};
  // None means the list was not sent, while [] gives a present but empty list; the optional keeps
  // the two apart.
  std::optional<std::vector<std::string>> active_agents{};
  std::optional<std::string> start_token{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> activity_token{};
  std::optional<bool> computer{};
};

struct EndLive {
  std::string agent_id{};
};

// The preferences' own keys at the top of the params object; no array form.
struct SetNotifyPrefs {
  NotifyPrefs prefs{};
};

struct GetScreenFrame {
  // None means the key was missing or null. A sent 0 is a present value, so test the optional
  // itself, not the number.
  std::optional<std::uint32_t> display{};
  std::optional<std::uint32_t> max_width{};
};

// `x` and `y` are required and take fractions; a missing `double` reads as a single click.
struct ScreenClick {
  double x = 0;
  double y = 0;
  // The member cannot be named after the key, because double is a C++ keyword.
  bool double_click = false;  // key "double"
};

struct ScreenType {
  std::string text{};
};

struct SetClipboard {
  std::string text{};
  // False when absent, so {"text":"a"} does not ask for a paste.
  bool paste = false;
};

// `path` has no default: an object may leave it out, the array form must hold it.
struct ListDir {
  std::optional<std::string> path{};
};

// `query` is the one required key; {"query":"a"} leaves `root` and `limit` none.
struct SearchDirs {
  std::string query{};
  std::optional<std::string> root{};
  std::optional<std::uint32_t> limit{};
};

// `since` has a default, unlike `path` of ListDir, so both {} and [] read as none.
struct GetReleaseNotes {
  std::optional<std::string> since{};
};

}  // namespace yw::protocol

namespace yw::json {

// The tag's text is not kept, so a language has no written form of its own; these records
// are only read, and this writer exists only because every record kind has one.
template <> struct Describe<protocol::ListDevices> : protocol::Fieldless {
  static constexpr std::string_view name = "ListDevices";
  static constexpr bool never_written = true;
};
// The shape comes from Fieldless and the name from the specialisation, so a new request without
// fields needs its own struct and a specialisation like this one.
template <> struct Describe<protocol::GetApprovalChallenge> : protocol::Fieldless {
  static constexpr std::string_view name = "GetApprovalChallenge";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetApprovalStatus> : protocol::Fieldless {
  static constexpr std::string_view name = "GetApprovalStatus";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::OpenPairing> : protocol::Fieldless {
  static constexpr std::string_view name = "OpenPairing";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetPendingPairing> : protocol::Fieldless {
  static constexpr std::string_view name = "GetPendingPairing";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::EndAway> : protocol::Fieldless {
  static constexpr std::string_view name = "EndAway";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetAway> : protocol::Fieldless {
  static constexpr std::string_view name = "GetAway";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetAwaySummary> : protocol::Fieldless {
  static constexpr std::string_view name = "GetAwaySummary";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::SendTestNotification> : protocol::Fieldless {
  static constexpr std::string_view name = "SendTestNotification";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetClipboard> : protocol::Fieldless {
  static constexpr std::string_view name = "GetClipboard";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetSystemSnapshot> : protocol::Fieldless {
  static constexpr std::string_view name = "GetSystemSnapshot";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetTodayStats> : protocol::Fieldless {
  static constexpr std::string_view name = "GetTodayStats";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetServerInfo> : protocol::Fieldless {
  static constexpr std::string_view name = "GetServerInfo";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::GetUpdate> : protocol::Fieldless {
  static constexpr std::string_view name = "GetUpdate";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::CheckUpdate> : protocol::Fieldless {
  static constexpr std::string_view name = "CheckUpdate";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::InstallUpdate> : protocol::Fieldless {
  static constexpr std::string_view name = "InstallUpdate";
  static constexpr bool never_written = true;
};

template <> struct Describe<protocol::SetClientFeatures> {
  using T = protocol::SetClientFeatures;
  static constexpr std::string_view name = "SetClientFeatures";
  static constexpr bool never_written = true;
  // NotWritten goes with the language because its tag text is not kept and its writer can only
  // give en or tr. Being first, the language also takes position 0 of an array: [null,["a"]] sends
  // features alone.
  static constexpr auto fields = std::tuple{field("language", &T::language, Default{}, NotWritten{}),
                                            field("features", &T::features, Default{})};
};

// The one description here without never_written, although the record is read as part of
// ClientJournal.
template <> struct Describe<protocol::JournalEntry> {
  using T = protocol::JournalEntry;
  static constexpr std::string_view name = "JournalEntry";
  static constexpr auto fields = std::tuple{field("at", &T::at), field("text", &T::text)};
};

template <> struct Describe<protocol::ClientJournal> {
  using T = protocol::ClientJournal;
  static constexpr std::string_view name = "ClientJournal";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("entries", &T::entries)};
};

template <> struct Describe<protocol::RevokeDevice> {
  using T = protocol::RevokeDevice;
  static constexpr std::string_view name = "RevokeDevice";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <> struct Describe<protocol::SetDeviceRole> {
  using T = protocol::SetDeviceRole;
  static constexpr std::string_view name = "SetDeviceRole";
  static constexpr bool never_written = true;
  // The order gives the array form its positions: id first, then role. Swapping the two would
  // change what an array means without any change to objects.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("role", &T::role)};
};

template <> struct Describe<protocol::RegisterApprovalKey> {
  using T = protocol::RegisterApprovalKey;
  static constexpr std::string_view name = "RegisterApprovalKey";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("public_key", &T::public_key), field("weak", &T::weak)};
};

template <> struct Describe<protocol::GetPairingOffer> {
  using T = protocol::GetPairingOffer;
  static constexpr std::string_view name = "GetPairingOffer";
  static constexpr bool never_written = true;
  // With defaults on both, an array may stop early: [true] sets `refresh` and leaves `setup`
  // false.
  static constexpr auto fields =
      std::tuple{field("refresh", &T::refresh, Default{}), field("setup", &T::setup, Default{})};
};

template <> struct Describe<protocol::ConfirmPairing> {
  using T = protocol::ConfirmPairing;
  static constexpr std::string_view name = "ConfirmPairing";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

// Same shape as ConfirmPairing but a separate type, so a refusal cannot be passed where a
// confirmation is wanted.
template <> struct Describe<protocol::RefusePairing> {
  using T = protocol::RefusePairing;
  static constexpr std::string_view name = "RefusePairing";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <> struct Describe<protocol::SetAway> {
  using T = protocol::SetAway;
  static constexpr std::string_view name = "SetAway";
  static constexpr bool never_written = true;
  // The default on `until` does not shorten the array form, as required fields follow it:
  // ["sleep"] fills `until` and then fails at `safe_steps` with length 2 of 4.
  static constexpr auto fields = std::tuple{field("mode", &T::mode), field("until", &T::until, Default{}),
                                            field("safe_steps", &T::safe_steps), field("source", &T::source)};
};

template <> struct Describe<protocol::RegisterPush> {
  using T = protocol::RegisterPush;
  static constexpr std::string_view name = "RegisterPush";
  static constexpr bool never_written = true;
  // An array must begin with the language or null even when none is meant, since all the fields
  // after it are required.
  static constexpr auto fields = std::tuple{
      field("language", &T::language, Default{}, NotWritten{}),
      field("apns_token", &T::apns_token),
      field("env", &T::env),
      field("topic", &T::topic),
      field("phone_key", &T::phone_key),
      field("content_key_b64", &T::content_key_b64),
      field("ts", &T::ts),
      field("sig", &T::sig),
  };
};

template <> struct Describe<protocol::RegisterLive> {
  using T = protocol::RegisterLive;
  static constexpr std::string_view name = "RegisterLive";
  static constexpr bool never_written = true;
  // Positions count in the array form, so reaching `agent_id` takes three values before it, null
  // where nothing is sent: [null,null,null,"a"].
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled, Default{}),
      field("active_agents", &T::active_agents, Default{}),
      field("start_token", &T::start_token, Default{}),
      field("agent_id", &T::agent_id, Default{}),
      field("activity_token", &T::activity_token, Default{}),
      field("computer", &T::computer, Default{}),
  };
};

template <> struct Describe<protocol::EndLive> {
  using T = protocol::EndLive;
  static constexpr std::string_view name = "EndLive";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id)};
};

// The name alone: the record is read by its own kind below.
template <> struct Describe<protocol::SetNotifyPrefs> {
  static constexpr std::string_view name = "SetNotifyPrefs";
  static constexpr bool never_written = true;
};

// Every key of the object goes to the preferences, which take the ones they know.
template <> struct Kind<protocol::SetNotifyPrefs> {
  static bool read(Input& in, protocol::SetNotifyPrefs& out) {
    // The check has to come first, because the preferences' own reader also takes an array:
    // without it [] would pass here as default preferences.
    if (in.peek() != Input::Next::kObject) return in.invalid_type("struct SetNotifyPrefs");
    // Reading goes straight into `prefs` from the same object, so no wrapping key is expected:
    // {"timezone":"UTC"} is a whole request, and errors name the preferences' keys.
    return Kind<protocol::NotifyPrefs>::read(in, out.prefs);
  }
};

template <> struct Describe<protocol::GetScreenFrame> {
  using T = protocol::GetScreenFrame;
  static constexpr std::string_view name = "GetScreenFrame";
  static constexpr bool never_written = true;
  // In the array form [1] sets `display` and leaves `max_width` none; [null,800] does the reverse.
  static constexpr auto fields = std::tuple{field("display", &T::display, Default{}),
                                            field("max_width", &T::max_width, Default{})};
};

template <> struct Describe<protocol::ScreenClick> {
  using T = protocol::ScreenClick;
  static constexpr std::string_view name = "ScreenClick";
  static constexpr bool never_written = true;
  // The key comes from this text and not from the member's name, so `double_click` can be renamed
  // without a change for clients. [10.5,20.5] reads as a single click.
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y),
                                            field("double", &T::double_click, Default{})};
};

template <> struct Describe<protocol::ScreenType> {
  using T = protocol::ScreenType;
  static constexpr std::string_view name = "ScreenType";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};

template <> struct Describe<protocol::SetClipboard> {
  using T = protocol::SetClipboard;
  static constexpr std::string_view name = "SetClipboard";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("text", &T::text), field("paste", &T::paste, Default{})};
};

template <> struct Describe<protocol::ListDir> {
  using T = protocol::ListDir;
  static constexpr std::string_view name = "ListDir";
  static constexpr bool never_written = true;
  // Without a Default, [] fails with length 0 of 1, while {} and [null] both give none.
  static constexpr auto fields = std::tuple{field("path", &T::path)};
};

template <> struct Describe<protocol::SearchDirs> {
  using T = protocol::SearchDirs;
  static constexpr std::string_view name = "SearchDirs";
  static constexpr bool never_written = true;
  // `query` comes first, so ["a"] is a complete array and ["a",null,5] sets the limit without a
  // root.
  static constexpr auto fields = std::tuple{field("query", &T::query), field("root", &T::root, Default{}),
                                            field("limit", &T::limit, Default{})};
};

template <> struct Describe<protocol::GetReleaseNotes> {
  using T = protocol::GetReleaseNotes;
  static constexpr std::string_view name = "GetReleaseNotes";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("since", &T::since, Default{})};
};

}  // namespace yw::json
