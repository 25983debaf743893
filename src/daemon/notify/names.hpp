// names.hpp: the short names of agents on a phone's lock screen: made by rules from the first
// message at once, then, when switched on, improved by a small model through the Claude Code
// program. The store keeps names distinct (store/short_names.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "platform/environment.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::daemon::notify::names {

inline constexpr std::size_t kShortNameLimit = 24;
inline constexpr std::size_t kModelTextLimit = 400;
inline constexpr std::chrono::seconds kModelLimit{15};

// The instruction the model gets, in Turkish for every language.
extern const std::string_view kModelInstruction;

// The meaningful words of `text` in order: no paths, links, options, pure numbers or stop
// words; punctuation at their ends and Turkish suffixes after an apostrophe removed.
std::vector<std::string> title_words(std::string_view text);
// A name of at most 24 characters, never empty: "PR #N inceleme" for an issue or pull request,
// else the first three meaningful words with a capital first letter, else the repository
// name and the time.
std::string short_name(std::string_view title, std::string_view repository, std::string_view time);
// The model's answer when it reads as a name of 2 to 4 words; none otherwise.
std::optional<std::string> clean_model_name(std::string_view answer);

// The last component of an agent's folder, or "repo".
std::string repository_name(std::string_view folder);

// Asks the model for a name through the Claude Code program (blocking; both runs together
// within `limit`): none when the program is not signed in, fails, or answers no name.
std::optional<std::string> probe_name(const std::filesystem::path& program, const platform::Environment& env,
                                      const std::filesystem::path& folder, std::string_view text,
                                      std::chrono::milliseconds limit = kModelLimit);
// The same on `blocking`.
Task<std::optional<std::string>> probe_task(std::filesystem::path program, platform::Environment env,
                                            std::filesystem::path folder, std::string text,
                                            boost::asio::any_io_executor blocking,
                                            std::chrono::milliseconds limit = kModelLimit);

}  // namespace yw::daemon::notify::names
