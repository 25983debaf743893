// model_check.hpp: checks of a chosen model and reasoning effort. Both texts end up on an
// agent program's command line or in its requests, so they are checked before use.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "protocol/model_info.hpp"

namespace yw::agent {

// Refuses texts unsafe on a command line: empty, starting with "-", or holding a control
// character. "invalid provider model" or "invalid reasoning effort"; absent texts pass.
Result<void> check_model_args(std::optional<std::string_view> model, std::optional<std::string_view> effort);

// check_model_args, then the choice against the provider's model list: "model is unavailable
// for this provider" or "reasoning effort is unavailable for this model". Where the list has
// nothing to compare with, the text must look like a model name.
Result<void> check_model_choice(std::span<const protocol::ModelInfo> models, std::optional<std::string_view> model,
                                std::optional<std::string_view> effort);

}  // namespace yw::agent
