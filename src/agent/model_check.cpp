/*
 * Judges a model and an effort in two stages: first whether each text can stand as a command-line
 * argument, then whether the provider's list offers it. The model is settled before the effort,
 * because it decides which list entries the effort is compared with.
 */
#include "agent/model_check.hpp"

#include <vector>

#include "core/text.hpp"

namespace yw::agent {
namespace {

// A leading "-" would let the text be read as an option. Bytes that decode to no character are not
// refused here.
bool safe_argument(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_next(text, pos);
    if (cp && text::is_control(*cp)) return false;
  }
  return true;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool looks_like_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_') return false;
  }
  return true;
}

bool declares_efforts(const protocol::ModelInfo& m) { return !m.efforts.empty() || m.default_effort.has_value(); }

}  // namespace

Result<void> check_model_args(std::optional<std::string_view> model, std::optional<std::string_view> effort) {
  if (model && !safe_argument(*model)) return fail("invalid provider model");
  if (effort && !safe_argument(*effort)) return fail("invalid reasoning effort");
  return {};
}

Result<void> check_model_choice(std::span<const protocol::ModelInfo> models, std::optional<std::string_view> model,
                                std::optional<std::string_view> effort) {
  if (auto args = check_model_args(model, effort); !args) return args;
  if (model) {
    bool known = false;
    for (const auto& m : models) known = known || m.id == *model;
    // With an empty list only the shape of the name can be judged; otherwise the id must match
    // exactly, so "GPT-5" does not find "gpt-5".
    if (models.empty() ? !looks_like_name(*model) : !known) return fail("model is unavailable for this provider");
  }
  if (!effort) return {};

  // The entries whose efforts count: those with the chosen id, else those marked default, else the
  // whole list when none is marked.
  std::vector<const protocol::ModelInfo*> candidates;
  if (model) {
    for (const auto& m : models)
      if (m.id == *model) candidates.push_back(&m);
  } else {
    for (const auto& m : models)
      if (m.is_default) candidates.push_back(&m);
    if (candidates.empty())
      for (const auto& m : models) candidates.push_back(&m);
  }
  bool any_declared = false;
  for (const auto* m : candidates) any_declared = any_declared || declares_efforts(*m);
  // No candidate says which efforts it takes, or the list is empty, so the effort only has to look
  // like a name: "turbo" passes, "tur bo" does not.
  if (!any_declared) {
    if (!looks_like_name(*effort)) return fail("reasoning effort is unavailable for this model");
    return {};
  }
  for (const auto* m : candidates) {
    for (const auto& e : m->efforts)
      if (e == *effort) return {};
    // The default counts even when the efforts leave it out; an absent default equals nothing.
    if (m->default_effort == *effort) return {};
  }
  return fail("reasoning effort is unavailable for this model");
}

}  // namespace yw::agent
