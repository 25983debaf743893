// trust_params.hpp: the params records of the methods for the shell commands the owner
// trusts and the suggestions of such commands.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/fieldless.hpp"

namespace yw::protocol {

struct ListTrust {};

// Without `cwd` the rule holds in every folder. No default: the array form holds both.
struct AddTrust {
  std::optional<std::string> cwd{};
  std::string command{};
};

// Unlike AddTrust, the folder must be given.
struct DismissTrust {
  std::string cwd{};
  std::string command{};
};

struct RemoveTrust {
  std::string id{};
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ListTrust> : protocol::Fieldless {
  static constexpr std::string_view name = "ListTrust";
  static constexpr bool never_written = true;
};

template <> struct Describe<protocol::AddTrust> {
  using T = protocol::AddTrust;
  static constexpr std::string_view name = "AddTrust";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("cwd", &T::cwd), field("command", &T::command)};
};

template <> struct Describe<protocol::DismissTrust> {
  using T = protocol::DismissTrust;
  static constexpr std::string_view name = "DismissTrust";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("cwd", &T::cwd), field("command", &T::command)};
};

template <> struct Describe<protocol::RemoveTrust> {
  using T = protocol::RemoveTrust;
  static constexpr std::string_view name = "RemoveTrust";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

}  // namespace yw::json
