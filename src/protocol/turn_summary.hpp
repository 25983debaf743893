// turn_summary.hpp: how an agent's turn ended, what it cost and which files it changed. The
// runners fill the outcome and the counts from the agent's report; the change tracking fills
// the four file keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

enum class TurnOutcome { kCompleted, kFailed, kInterrupted };
enum class FileChangeKind { kAdded, kModified, kDeleted, kRenamed };

struct ChangedFile {
  std::string root{};  // the repository the file belongs to
  std::string path{};  // within the root
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  FileChangeKind change = FileChangeKind::kModified;
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};

struct TurnSummary {
  TurnOutcome outcome = TurnOutcome::kCompleted;
  std::optional<std::uint64_t> duration_ms{};
  // None when the agent did not report them; usage totals count such turns apart.
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::vector<ChangedFile> files{};
  std::optional<std::string> files_work_id{};  // the change tracking's work the files came from
  std::optional<bool> files_complete{};
  std::optional<std::uint32_t> files_unknown{};
  std::optional<std::uint64_t> cache_read_tokens{};
  std::optional<std::uint64_t> cache_write_tokens{};
  std::optional<double> cost_usd{};  // written as null when not finite
  std::optional<std::string> error{};
  bool continues = false;
  friend bool operator==(const TurnSummary&, const TurnSummary&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Describe<protocol::TurnOutcome> {
  static constexpr std::string_view name = "TurnOutcome";
  static constexpr std::string_view texts[] = {"completed", "failed", "interrupted"};
};

template <>
struct Describe<protocol::FileChangeKind> {
  static constexpr std::string_view name = "FileChangeKind";
  static constexpr std::string_view texts[] = {"added", "modified", "deleted", "renamed"};
};

template <>
struct Describe<protocol::ChangedFile> {
  using T = protocol::ChangedFile;
  static constexpr std::string_view name = "ChangedFile";
  static constexpr auto fields = std::tuple{
      field("root", &T::root),       field("path", &T::path),     field("added", &T::added),
      field("removed", &T::removed), field("change", &T::change),
  };
};

template <>
struct Describe<protocol::TurnSummary> {
  using T = protocol::TurnSummary;
  static constexpr std::string_view name = "TurnSummary";
  static constexpr auto fields = std::tuple{
      field("outcome", &T::outcome),
      field("duration_ms", &T::duration_ms),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("files", &T::files, Default{}, OmitWhenEmpty{}),
      field("files_work_id", &T::files_work_id, Default{}, OmitWhenNone{}),
      field("files_complete", &T::files_complete, Default{}, OmitWhenNone{}),
      field("files_unknown", &T::files_unknown, Default{}, OmitWhenNone{}),
      field("cache_read_tokens", &T::cache_read_tokens, Default{}, OmitWhenNone{}),
      field("cache_write_tokens", &T::cache_write_tokens, Default{}, OmitWhenNone{}),
      field("cost_usd", &T::cost_usd),
      field("error", &T::error),
      field("continues", &T::continues, Default{}),
  };
};

}  // namespace yw::json
