// sealed_content.hpp: what a phone reads once it has opened a sealed notification: the texts,
// the ids it acts on and an optional detail part (the turn's figures, files and command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct ContentFile {
  std::optional<std::string> root{};
  std::string path{};
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const ContentFile&, const ContentFile&) = default;
};

struct ContentDetail {
  std::optional<bool> files_complete{};
  std::uint32_t files_unknown = 0;
  std::optional<std::string> files_work_id{};
  std::optional<std::string> command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> last_action{};
  std::vector<ContentFile> files{};
  std::uint32_t tests_passed = 0;
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::uint64_t> tokens{};
  std::optional<double> cost_usd{};
  friend bool operator==(const ContentDetail&, const ContentDetail&) = default;
};

struct ContentDigest {
  std::uint32_t waiting = 0;
  std::uint32_t running = 0;
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

struct SealedContent {
  std::optional<std::uint32_t> command_len{};
  std::uint8_t v = 1;
  std::optional<std::uint64_t> counter{};
  std::string kind{};
  std::string title{};
  std::optional<std::string> subtitle{};
  std::string body{};
  std::string thread{};
  std::optional<std::string> category{};
  std::string computer_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> job_id{};
  std::optional<std::string> device_id{};
  std::vector<std::string> options{};
  std::optional<std::string> question{};
  std::optional<std::uint32_t> badge{};
  std::optional<ContentDigest> digest{};
  std::optional<std::string> request_digest{};
  std::optional<std::string> notification_id{};
  std::optional<std::string> level{};
  std::optional<double> relevance{};  // written as null when not finite
  std::optional<std::string> summary_arg{};
  std::optional<std::string> provider{};
  std::optional<std::string> provider_label{};
  std::optional<ContentDetail> detail{};
  friend bool operator==(const SealedContent&, const SealedContent&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ContentFile> {
  using T = protocol::ContentFile;
  static constexpr std::string_view name = "ContentFile";
  static constexpr auto fields = std::tuple{
      field("root", &T::root, Default{}, OmitWhenNone{}), field("path", &T::path),
      field("added", &T::added), field("removed", &T::removed)};
};

template <> struct Describe<protocol::ContentDetail> {
  using T = protocol::ContentDetail;
  static constexpr std::string_view name = "ContentDetail";
  static constexpr auto fields = std::tuple{
      field("files_complete", &T::files_complete, Default{}, OmitWhenNone{}),
      field("files_unknown", &T::files_unknown, Default{}, OmitWhenZero{}),
      field("files_work_id", &T::files_work_id, Default{}, OmitWhenNone{}),
      field("command", &T::command, Default{}, OmitWhenNone{}),
      field("cwd", &T::cwd, Default{}, OmitWhenNone{}),
      field("last_action", &T::last_action, Default{}, OmitWhenNone{}),
      field("files", &T::files, Default{}, OmitWhenEmpty{}),
      field("tests_passed", &T::tests_passed, Default{}, OmitWhenZero{}),
      field("duration_ms", &T::duration_ms, Default{}, OmitWhenNone{}),
      field("tokens", &T::tokens, Default{}, OmitWhenNone{}),
      field("cost_usd", &T::cost_usd, Default{}, OmitWhenNone{}),
  };
};

template <> struct Describe<protocol::ContentDigest> {
  using T = protocol::ContentDigest;
  static constexpr std::string_view name = "ContentDigest";
  static constexpr auto fields = std::tuple{field("waiting", &T::waiting), field("running", &T::running)};
};

template <> struct Describe<protocol::SealedContent> {
  using T = protocol::SealedContent;
  static constexpr std::string_view name = "SealedContent";
  static constexpr auto fields = std::tuple{
      field("command_len", &T::command_len, Default{}, OmitWhenNone{}),
      field("v", &T::v),
      field("counter", &T::counter, Default{}, OmitWhenNone{}),
      field("kind", &T::kind),
      field("title", &T::title),
      field("subtitle", &T::subtitle, Default{}, OmitWhenNone{}),
      field("body", &T::body),
      field("thread", &T::thread),
      field("category", &T::category, Default{}, OmitWhenNone{}),
      field("computer_id", &T::computer_id),
      field("agent_id", &T::agent_id, Default{}, OmitWhenNone{}),
      field("request_id", &T::request_id, Default{}, OmitWhenNone{}),
      field("job_id", &T::job_id, Default{}, OmitWhenNone{}),
      field("device_id", &T::device_id, Default{}, OmitWhenNone{}),
      field("options", &T::options, Default{}, OmitWhenEmpty{}),
      field("question", &T::question, Default{}, OmitWhenNone{}),
      field("badge", &T::badge, Default{}, OmitWhenNone{}),
      field("digest", &T::digest, Default{}, OmitWhenNone{}),
      field("request_digest", &T::request_digest, Default{}, OmitWhenNone{}),
      field("notification_id", &T::notification_id, Default{}, OmitWhenNone{}),
      field("level", &T::level, Default{}, OmitWhenNone{}),
      field("relevance", &T::relevance, Default{}, OmitWhenNone{}),
      field("summary_arg", &T::summary_arg, Default{}, OmitWhenNone{}),
      field("provider", &T::provider, Default{}, OmitWhenNone{}),
      field("provider_label", &T::provider_label, Default{}, OmitWhenNone{}),
      field("detail", &T::detail, Default{}, OmitWhenNone{}),
  };
};

}  // namespace yw::json
