// test_support.hpp: what the Claude Code tests share (test code only): provider
// events as one line of text each, and the fake agent set up to play Claude Code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/provider.hpp"
#include "agent/provider_event.hpp"
#include "agent/provider_test_support.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::testing {

// The leading space lets callers chain optional parts without separators. Absent and empty stay
// apart: no text adds nothing, while an empty error adds " error=".
inline std::string opt_text(const char* label, const std::optional<std::string>& text) {
  return text ? std::string(" ") + label + "=" + *text : std::string();
}

// Zero is a value and is shown, as in " in=0"; only an absent count leaves no trace.
inline std::string count_text(const char* label, const std::optional<std::uint64_t>& n) {
  return n ? std::string(" ") + label + "=" + std::to_string(*n) : std::string();
}

// "%g" drops trailing zeros, so half a dollar reads "0.5" where `std::to_string` would give
// "0.500000". It keeps six significant digits, so smaller differences don't show in a comparison.
inline std::string number_text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// These tables are indexed by the enum's numeric value, so each must list its texts in the order
// of the enumerators, and a new enumerator needs its text at the same position.
inline constexpr const char* kStatusTexts[] = {"running", "completed", "failed", "canceled"};
inline constexpr const char* kOutcomeTexts[] = {"completed", "failed", "interrupted"};
inline constexpr const char* kModeTexts[] = {"read_only", "ask", "auto", "full"};
inline constexpr const char* kKindTexts[] = {"tool", "plan", "question"};
inline constexpr const char* kTodoTexts[] = {"pending", "in_progress", "completed"};

// One event as a line: enough to tell every field that the runners fill.
inline std::string describe(const ProviderEvent& any) {
  // `std::visit` needs a call operator for each kind of event in the variant, so a new kind
  // doesn't compile until it has its line here.
  struct Visitor {
    std::string operator()(const event::SessionStarted& e) { return "session " + e.session_ref + opt_text("model", e.model); }
    std::string operator()(const event::ModelsListed& e) {
      std::string text = "models";
      for (const auto& m : e.models) text += " " + m.id;
      return text;
    }
    std::string operator()(const event::TurnStarted&) { return "turn started"; }
    std::string operator()(const event::TextDelta& e) {
      return std::string(e.reasoning ? "thinking delta " : "delta ") + e.key + " " + e.delta;
    }
    // A block without text reads "none" and one with empty text "[]", because the tests tell the
    // two apart.
    std::string operator()(const event::TextDone& e) {
      return std::string(e.reasoning ? "thinking " : "text ") + e.key + (e.text ? " [" + *e.text + "]" : " none");
    }
    std::string operator()(const event::ToolStarted& e) {
      return "tool " + e.call.call_id + " " + e.call.name + " " + kStatusTexts[int(e.call.status)] +
             opt_text("parent", e.call.parent_call_id);
    }
    std::string operator()(const event::ToolOutputDelta& e) { return "tool output " + e.call_id + " " + e.delta; }
    // Only the presence of a detail is shown, not its content; a test that cares about the content
    // has to look at the event itself.
    std::string operator()(const event::ToolFinished& e) {
      return "finished " + e.call_id + " " + kStatusTexts[int(e.status)] + opt_text("output", e.output) +
             opt_text("error", e.error) + (e.detail ? " detail" : "");
    }
    std::string operator()(const event::TodosChanged& e) {
      std::string text = "todos";
      for (const auto& t : e.items) text += " " + t.text + ":" + kTodoTexts[int(t.status)];
      return text;
    }
    std::string operator()(const event::PermissionRequested& e) {
      return "permission " + e.item.request_id + " " + kKindTexts[int(e.item.kind)] + " " + e.item.tool_name;
    }
    std::string operator()(const event::RequestResolved& e) { return "resolved " + e.request_id; }
    std::string operator()(const event::ModeChanged& e) { return std::string("mode ") + kModeTexts[int(e.mode)]; }
    // An empty list still gives the word "tasks", so it can be told from no event at all.
    std::string operator()(const event::BackgroundTasksChanged& e) {
      std::string text = "tasks";
      for (const auto& t : e.tasks) text += " " + t.task_id + ":" + t.kind + ":" + t.description;
      return text;
    }
    std::string operator()(const event::BackgroundTaskStarted& e) {
      return "task started " + e.task_id + opt_text("command", e.command) + opt_text("output", e.output_path);
    }
    std::string operator()(const event::BackgroundTaskEnded& e) {
      return "task ended " + e.task_id + " " + e.status + " [" + e.summary + "]" + opt_text("output", e.output_path);
    }
    // The parts come in a fixed order and absent ones are left out: a turn with just a duration of
    // 1200 reads "turn ended completed ms=1200".
    std::string operator()(const event::TurnEnded& e) {
      const auto& s = e.summary;
      return std::string("turn ended ") + kOutcomeTexts[int(s.outcome)] + count_text("ms", s.duration_ms) +
             count_text("in", s.input_tokens) + count_text("out", s.output_tokens) +
             count_text("cache_read", s.cache_read_tokens) + count_text("cache_write", s.cache_write_tokens) +
             (s.cost_usd ? " cost=" + number_text(*s.cost_usd) : "") + opt_text("error", s.error);
    }
    // Gives the number of remembered results, not their ids, which is enough to see whether a
    // result was counted twice.
    std::string operator()(const event::CostBaseline& e) {
      return "baseline [" + e.baseline.session_ref + "]" +
             (e.baseline.total ? " total=" + number_text(*e.baseline.total) : "") +
             " results=" + std::to_string(e.baseline.results.size());
    }
    std::string operator()(const event::Notice& e) {
      return "notice " + e.code + (e.level == protocol::NoticeLevel::kWarning ? " warning " : " info ") + e.text;
    }
    std::string operator()(const event::Error& e) { return "error " + e.message; }
    std::string operator()(const event::Exited& e) { return "exited" + opt_text("error", e.error); }
  };
  return std::visit(Visitor{}, any);
}

// Takes what is in the channel now and doesn't wait, so the work that sends events must be
// finished before. The events are removed, and a second call returns only newer ones.
inline std::vector<std::string> drain(EventReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto e = receiver.try_next()) lines.push_back(describe(*e));
  return lines;
}

// The fake agent as Claude Code running `script`, logging to the temp folder.
class FakeClaude {
 public:
  FakeClaude() : program_(install_fake(dir_.path() / "bin", "claude")) {}

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log() const { return dir_.path() / "fake.log"; }

  // Each call overwrites the one script file of this object, so start the child before asking for
  // options with another script.
  StartOptions options(const std::string& script) const {
    {
      // The inner block closes the file, and so flushes it, before the options are handed out; a
      // child started with them finds the whole script.
      std::ofstream out(dir_.path() / "script.txt", std::ios::trunc);
      out << script;
    }
    StartOptions options;
    options.program = program_;
    options.cwd = dir_.path();
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"FAKE_AGENT_LOG", log().string()},
                   {"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "script.txt").string()}};
    options.provider = protocol::ProviderId::claude();
    return options;
  }

  // A scenario file of tests/fakes/scenarios.
  StartOptions scenario(const std::string& name) const {
    // The scenarios folder is looked up next to the fake agent's source path. A missing file fails
    // the test, and the run goes on with an empty script.
    std::ifstream in(std::filesystem::path(YW_FAKE_AGENT).parent_path() / "scenarios" / name);
    EXPECT_TRUE(in) << "no scenario " << name;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return options(text);
  }

  std::vector<std::string> argv() const { return logged_argv(log()); }
  std::optional<std::uint32_t> pid() const { return logged_pid(log()); }

 private:
  // Must stay ahead of `program_`, whose initializer installs the fake below this folder.
  platform::testing::TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace yw::agent::testing
