/*
 * Words the notifications in Turkish or English and shrinks a finished content record until its
 * JSON fits the push budget. The text functions keep no state: they choose a wording by language,
 * clip the variable part by characters and then join the fixed part, so a long message can't push
 * out a count or a hint. Permission requests are first sorted into a keyed kind, and the same
 * table later translates a title or recovers its key. fit_content works on the whole record and
 * gives up optional parts one at a time.
 */
#include "daemon/notify/texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "daemon/trust/change_analysis.hpp"
#include "daemon/trust/safe.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/unicode.hpp"
#include "daemon/trust/shell_words.hpp"
#include "json/record.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/release_note.hpp"
#include "protocol/turn_summary.hpp"

namespace yw::daemon::notify {

namespace {

// Gives up one piece per call in a fixed order: the last action, the files from the end, the
// command, the folder, then whatever else the detail holds, and finally the question. False means
// that nothing is left to give up. Each true result has removed something, and the loop in
// fit_content relies on that to end.
bool drop_one(protocol::SealedContent& content) {
  if (auto& detail = content.detail) {
    if (detail->last_action) {
      detail->last_action.reset();
    } else if (!detail->files.empty()) {
      detail->files.pop_back();
    } else if (detail->command) {
      detail->command.reset();
    } else if (detail->cwd) {
      detail->cwd.reset();
    } else {
      // Duration, tokens and cost go together with the record, after its larger parts are gone.
      content.detail.reset();
    }
    return true;
  }
  if (content.question) {
    // Options are answers to the question, so they leave with it.
    content.question.reset();
    content.options.clear();
    return true;
  }
  return false;
}

}  // namespace

// Works on its own copy, so the caller's record stays whole. A record with a last action and three
// files that is too large loses the action first, then the third file, then the second, and stops
// at the first size that fits.
Result<std::string> fit_content(protocol::SealedContent content) {
  for (;;) {
    // The text is written anew in every round, because JSON escaping makes the bytes saved by a
    // dropped field hard to predict. A failure to write is handed back as it is.
    auto written = json::try_to_text(content);
    if (!written) return written;
    if (written->size() <= kContentBudget) return written;
    if (!drop_one(content)) return fail("notification content exceeds the encrypted APNs budget");
  }
}

}  // namespace yw::daemon::notify

namespace yw::daemon::notify::texts {
namespace {

namespace fs = std::filesystem;
using format::clip_chars;
using format::shorten_command;

struct KindRow {
  std::string_view key, turkish, english;
};

// Every key that shell_kind or detail_kind returns must have a row here, since permission_title
// uses the row without a null check. The sentences serve for lookups as well, by exact comparison:
// after a change of wording, a title kept with the former text and no key is no longer recognised.
constexpr std::array<KindRow, 7> kKinds = {{
    {"delete_files", "Dosya silmek istiyor", "Wants to delete files"},
    {"outside_project", "Proje dışında bir dosyayı değiştirmek istiyor", "Wants to change a file outside the project"},
    {"network", "İnternete bağlanmak istiyor", "Wants to connect to the internet"},
    {"push_changes", "Değişiklikleri göndermek istiyor", "Wants to push changes"},
    {"install_package", "Yeni bir paket kurmak istiyor", "Wants to install a package"},
    {"run_tests", "Testleri çalıştırmak istiyor", "Wants to run tests"},
    {"run_command", "Bir komut çalıştırmak istiyor", "Wants to run a command"},
}};

constexpr std::string_view kInstallNoteTurkish = "İnternetten indirir, proje ayar dosyası güncellenir.";
constexpr std::string_view kInstallNoteEnglish = "Downloads the package and updates the project configuration file.";

// `pick` takes English before Turkish, the reverse of the order in KindRow, so the two fields
// cross here.
std::string_view title_of(Language language, const KindRow& row) { return pick(language, row.english, row.turkish); }

// The pointer leads into the constant table and stays valid for the whole run; an unknown key
// gives null.
const KindRow* row_by_key(std::string_view key) {
  for (const KindRow& row : kKinds)
    if (row.key == key) return &row;
  return nullptr;
}

// "1 file", "2 files".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// Counts decoded characters, not bytes: "ş" is one here but two in UTF-8, and limits reckoned in
// bytes would cut Turkish texts short.
std::size_t length(std::string_view text) { return unicode::decode(text).size(); }

// A plain unsigned subtraction would wrap to a huge number when the fixed part is longer than the
// limit; here 109 less 120 gives 0.
std::size_t room(std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; }

// Compares single bytes, so `characters` must hold ASCII only; a multi-byte mark in it could tear
// a letter apart.
std::string trim_trailing(std::string text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// The format writes a point whatever the system locale, so the Turkish comma is put in afterwards:
// 1.5 becomes "1,5".
std::string one_decimal(Language language, double value) {
  std::string text = fmt::format("{:.1f}", value);
  if (!language.english()) std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// The first match decides, with deletion at the top: "git push && rm x" is delete_files, not
// push_changes. A command that can't be split leaves no words, so every word test fails and the
// last line alone decides.
std::string_view shell_kind(const protocol::tool::Shell& shell, const fs::path& project) {
  auto split = shell_words::split(shell.command);
  const std::vector<std::string> words = split ? std::move(*split) : std::vector<std::string>{};
  auto any = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      return std::find(names.begin(), names.end(), word) != names.end();
    });
  };
  auto is = [&](std::size_t at, std::initializer_list<std::string_view> names) {
    return at < words.size() && std::find(names.begin(), names.end(), words[at]) != names.end();
  };
  if (any({"rm", "rmdir", "unlink"})) return "delete_files";
  // Written as i + 1 < size because size - 1 would wrap when there are no words.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "git" && words[i + 1] == "push") return "push_changes";
  // Installing is looked for only in the first two words, so "npm run install" doesn't match by
  // the word "install" further on.
  if (is(0, {"npm", "bun", "pnpm", "yarn"}) && is(1, {"i", "add", "install", "update", "upgrade"}))
    return "install_package";
  if (is(0, {"pip", "pip3"}) && is(1, {"install"})) return "install_package";
  if (any({"curl", "wget", "fetch"})) return "network";
  std::optional<fs::path> cwd;
  if (shell.cwd) cwd = fs::path(*shell.cwd);
  return away::safe::is_safe_command(shell.command, project, cwd) ? "run_tests" : "run_command";
}

// The deletion check runs before the detail is looked at, so it also covers a request without one.
// After it the type of the detail decides, and for an edit the folder check comes before the diff
// is read.
std::string_view detail_kind(const protocol::PermissionItem& request, const fs::path& project) {
  if (changes::would_delete(request)) return "delete_files";
  if (!request.detail) return "run_command";
  using namespace protocol::tool;
  const auto& detail = *request.detail;
  if (const auto* shell = std::get_if<Shell>(&detail)) return shell_kind(*shell, project);
  if (const auto* edit = std::get_if<Edit>(&detail)) {
    if (!changes::path_inside_folder(project, edit->path)) return "outside_project";
    if (edit->diff && (edit->diff->find("/dev/null") != std::string::npos ||
                       edit->diff->find("*** Delete File:") != std::string::npos))
      return "delete_files";
    return "run_command";
  }
  if (const auto* write = std::get_if<Write>(&detail))
    return changes::path_inside_folder(project, write->path) ? "run_command" : "outside_project";
  if (std::holds_alternative<Fetch>(detail)) return "network";
  return "run_command";
}

}  // namespace

protocol::PermissionHuman permission_title(Language language, const protocol::PermissionItem& request,
                                           const fs::path& project) {
  protocol::PermissionHuman human;
  // These sentences name the app and have no row in the table, so `kind` stays unset. A request
  // without an "app" string goes on to the table like any other.
  if (request.tool_name == "computer_view" || request.tool_name == "computer_control") {
    if (const std::string* app = request.input.find_string("app")) {
      human.sentence = request.tool_name == "computer_view"
                           ? (language.english() ? fmt::format("Wants to view {}", *app)
                                                 : fmt::format("{} penceresini okumak istiyor", *app))
                           : (language.english() ? fmt::format("Wants to control {}", *app)
                                                 : fmt::format("{} uygulamasını kontrol etmek istiyor", *app));
      return human;
    }
  }
  // The dereference holds only while detail_kind returns keys found in kKinds; a new key without a
  // row would read through null.
  const KindRow& row = *row_by_key(detail_kind(request, project));
  human.sentence = std::string(title_of(language, row));
  human.kind = std::string(row.key);
  if (row.key == "install_package") {
    human.effect_kind = std::string(kInstallEffectKind);
    human.effect = std::string(pick(language, kInstallNoteEnglish, kInstallNoteTurkish));
  }
  return human;
}

// A key decides alone, and the title is then used only if the key is unknown. Without a key the
// title is compared with the Turkish sentences: "Testleri çalıştırmak istiyor" becomes "Wants to
// run tests" in English. A title that matches nothing comes back unchanged.
std::string translate_kind_title(Language language, std::optional<std::string_view> key, std::string_view title) {
  const KindRow* found = nullptr;
  if (key) {
    found = row_by_key(*key);
  } else {
    for (const KindRow& row : kKinds)
      if (row.turkish == title) found = &row;
  }
  return found ? std::string(title_of(language, *found)) : std::string(title);
}

// Works backwards from sentence to key, and only in the language given, so a sentence in the other
// language stays without a key. Keys already set are not touched, and sentences about an app match
// no row.
void backfill_kind_keys(Language language, protocol::PermissionHuman& human) {
  if (!human.kind) {
    for (const KindRow& row : kKinds)
      if (title_of(language, row) == human.sentence) human.kind = std::string(row.key);
  }
  if (!human.effect_kind && human.effect == pick(language, kInstallNoteEnglish, kInstallNoteTurkish))
    human.effect_kind = std::string(kInstallEffectKind);
}

TitleBody permission_request(Language language, const std::optional<protocol::ToolDetail>& detail,
                             std::string_view tool_name) {
  using namespace protocol::tool;
  const bool en = language.english();
  TitleBody out{.title = en ? "Permission requested" : "İzin istiyor", .body = {}};
  // A variant holds one alternative at a time, so at most one of these four pointers is set. All
  // are null when there is no detail or it is of another type, and then the tool's name makes the
  // text.
  const auto* shell = detail ? std::get_if<Shell>(&*detail) : nullptr;
  const auto* edit = detail ? std::get_if<Edit>(&*detail) : nullptr;
  const auto* write = detail ? std::get_if<Write>(&*detail) : nullptr;
  const auto* fetch = detail ? std::get_if<Fetch>(&*detail) : nullptr;
  if (shell) {
    const std::string command = shorten_command(shell->command, 48);
    if (en) {
      out.body = fmt::format("Wants to run: {}", command);
    } else {
      // The command's description is used in Turkish only, and a general phrase stands in when no
      // infinitive can be made of it. The limits add up: 52 characters and " istiyor:" (9) make
      // 61, and with a space and a command of 48 the body comes to 110.
      std::optional<std::string> intent;
      if (shell->description) intent = format::infinitive_phrase(*shell->description);
      std::string intro = intent ? fmt::format("{} istiyor:", clip_chars(*intent, 52)) : "Şu komutu çalıştırmak istiyor:";
      out.body = fmt::format("{} {}", clip_chars(intro, 61), command);
    }
  } else if (edit) {
    const std::string path = shorten_command(edit->path, 48);
    out.body = en ? fmt::format("Wants to edit {}.", path) : fmt::format("{} dosyasını düzenlemek istiyor.", path);
  } else if (write) {
    const std::string path = shorten_command(write->path, 48);
    out.body = en ? fmt::format("Wants to create {}.", path) : fmt::format("{} dosyasını oluşturmak istiyor.", path);
  } else if (fetch) {
    const std::string url = shorten_command(fetch->url, 48);
    out.body = en ? fmt::format("Wants to open {}.", url) : fmt::format("{} adresini açmak istiyor.", url);
  } else {
    const std::string tool = clip_chars(tool_name, 60);
    out.body = en ? fmt::format("Wants to use {}.", tool) : fmt::format("{} aracını kullanmak istiyor.", tool);
  }
  return out;
}

std::string question_body(Language language, std::string_view question, std::span<const std::string> options) {
  const bool en = language.english();
  std::vector<std::string> labels;
  for (const std::string& option : options) labels.push_back(clip_chars(option, 24));
  // Stays empty for no options or more than three, and the question then has the whole 110
  // characters to itself.
  std::string choice;
  if (labels.size() == 1) {
    choice = fmt::format("{}.", labels[0]);
  } else if (labels.size() == 2) {
    choice = fmt::format("{} {} {}.", labels[0], en ? "or" : "ya da", labels[1]);
  } else if (labels.size() == 3) {
    choice = en ? fmt::format("{}, {}, or {}.", labels[0], labels[1], labels[2])
                : fmt::format("{}, {} ya da {}.", labels[0], labels[1], labels[2]);
  }
  if (choice.empty()) return clip_chars(question, 110);
  // The question gives way, not the choices. "Yes or No." takes 10 of the 109, which leaves 99 for
  // the question, and the space between them makes 110. Three English labels of 24 characters take
  // 80 with their joining words and still leave 29.
  return fmt::format("{} {}", clip_chars(question, room(109, length(choice))), choice);
}

std::string plan_steps(Language language, std::string_view plan) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The test is <= so that the end of the text counts as a line; an empty last line yields no
  // item. When no newline is left, start becomes size + 1 and the loop ends.
  while (start <= plan.size()) {
    std::size_t end = plan.find('\n', start);
    if (end == std::string_view::npos) end = plan.size();
    if (auto item = list_item_text(plan.substr(start, end - start))) items.push_back(std::move(*item));
    start = end + 1;
  }
  // A plan with no list items is shown as running text.
  if (items.empty()) return clip_chars(format::strip_markdown(plan), 110);
  std::string first;
  // Only three items are written out, but the count covers them all: five items a to e give "5
  // steps: a, b, c…". Indented items count too, because list_item_text trims the line first.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) first += (i ? ", " : "") + items[i];
  const std::string count = language.english() ? counted(items.size(), "step", "steps")
                                               : fmt::format("{} adım", items.size());
  return clip_chars(fmt::format("{}: {}{}", count, first, items.size() >= 4 ? "\xE2\x80\xA6" : ""), 110);
}

std::string turn_finished(Language language, std::optional<std::string_view> final_message, std::uint64_t files) {
  const bool en = language.english();
  std::string sentence = final_message ? format::first_sentence(*final_message) : std::string();
  if (sentence.empty()) sentence = en ? "Turn finished" : "Tur bitti";
  // The closing mark is removed because a full stop is added below; "Done!" becomes "Done." and
  // not "Done!.".
  sentence = trim_trailing(std::move(sentence), ".!?:");
  std::string count;
  if (files > 0)
    count = en ? fmt::format(" {} changed.", counted(files, "file", "files")) : fmt::format(" {} dosya değişti.", files);
  // Of 110 characters one is kept for the full stop. " 3 files changed." takes 17 more, so the
  // sentence is clipped to 92 and the count is shown whole.
  return fmt::format("{}.{}", clip_chars(sentence, room(109, length(count))), count);
}

std::string turn_failed(Language language, std::optional<std::string_view> error) {
  const bool en = language.english();
  std::string line = error ? format::first_line(*error) : std::string();
  if (line.empty()) line = en ? "Turn failed" : "Tur başarısız bitti";
  // Clipped before the hint is joined, so a long error can't cut off the advice to reply. Final
  // full stops go first, since the format adds its own.
  line = clip_chars(trim_trailing(std::move(line), "."), 79);
  return fmt::format("{}. {}", line, en ? "Reply to restart." : "Yanıtlarsan yeniden başlar.");
}

std::string provider_exit(Language language, std::string_view provider_label) {
  const std::string error = fmt::format(
      "{} {}", provider_label, language.english() ? "exited unexpectedly" : "süreci beklenmedik şekilde kapandı");
  // Passing through turn_failed gives this text the same clipping and the same hint. `error`
  // outlives the call, so the view made from it stays valid.
  return turn_failed(language, error);
}

std::string done_title(Language language, std::optional<std::uint64_t> duration_ms) {
  const std::string_view word = pick(language, "Done", "Bitti");
  if (!duration_ms) return std::string(word);
  return fmt::format("{} \xC2\xB7 {}", word, duration(language, *duration_ms));
}

// Rounds down to the unit shown: 59,999 ms is "59s", 3,599,999 ms is "59m", 5,400,000 ms is "1h
// 30m" and 7,200,000 ms is just "2h".
std::string duration(Language language, std::uint64_t ms) {
  const bool en = language.english();
  if (ms < 60'000) {
    // Anything under a second, zero included, is shown as one second.
    const std::uint64_t seconds = std::max<std::uint64_t>(1, ms / 1000);
    return en ? fmt::format("{}s", seconds) : fmt::format("{} sn", seconds);
  }
  if (ms < 3'600'000) {
    const std::uint64_t minutes = ms / 60'000;
    return en ? fmt::format("{}m", minutes) : fmt::format("{} dk", minutes);
  }
  const std::uint64_t hours = ms / 3'600'000;
  // The remainder is taken first, as % and / bind equally from left to right: 5,400,000 leaves
  // 1,800,000, which is 30 minutes.
  const std::uint64_t minutes = ms % 3'600'000 / 60'000;
  if (minutes == 0) return en ? fmt::format("{}h", hours) : fmt::format("{} sa", hours);
  return en ? fmt::format("{}h {}m", hours, minutes) : fmt::format("{} sa {} dk", hours, minutes);
}

std::string usage_limit(Language language, std::string_view provider_label, std::optional<std::string_view> resets_at) {
  const bool en = language.english();
  std::string out = fmt::format("{} {}", clip_chars(provider_label, 35),
                                en ? "reached its usage limit." : "kullanım sınırına ulaştı.");
  // Without a reset time the second sentence is left out.
  if (resets_at)
    out += en ? fmt::format(" Resumes at {}.", *resets_at) : fmt::format(" {}\xE2\x80\x99te kendiliğinden devam eder.", *resets_at);
  return out;
}

// The record carries at most five files, so the full number is returned beside it for a caller
// that has to state the total.
std::pair<protocol::ContentDetail, std::size_t> turn_detail(const protocol::TurnSummary& summary) {
  protocol::ContentDetail detail;
  detail.duration_ms = summary.duration_ms;
  // The sum needs both counts; with one missing, `tokens` stays unset instead of showing half. A
  // sum that would overflow is held at the largest value, and the test subtracts so that it can't
  // wrap itself.
  if (summary.input_tokens && summary.output_tokens) {
    const std::uint64_t in = *summary.input_tokens, out = *summary.output_tokens;
    detail.tokens = in > std::numeric_limits<std::uint64_t>::max() - out ? std::numeric_limits<std::uint64_t>::max()
                                                                          : in + out;
  }
  detail.cost_usd = summary.cost_usd;
  for (std::size_t i = 0; i < summary.files.size() && i < 5; ++i) {
    const auto& file = summary.files[i];
    // An empty root is sent as absent.
    detail.files.push_back({.root = file.root.empty() ? std::nullopt : std::optional(file.root),
                            .path = file.path,
                            .added = file.added,
                            .removed = file.removed});
  }
  detail.files_unknown = summary.files_unknown.value_or(0);
  detail.files_complete = summary.files_complete;
  detail.files_work_id = summary.files_work_id;
  return {std::move(detail), summary.files.size()};
}

protocol::ContentDetail agent_detail(const protocol::AgentSummary& agent, std::optional<std::string_view> message) {
  protocol::ContentDetail detail;
  detail.cwd = shorten_command(agent.cwd, 160);
  // The last action comes from the message's first sentence, then from the activity's target, then
  // from its kind. With none of them the field stays unset.
  std::string action = message ? format::first_sentence(*message) : std::string();
  if (action.empty() && agent.activity) {
    const std::string& text = agent.activity->target.empty() ? agent.activity->kind : agent.activity->target;
    action = clip_chars(text, 120);
  }
  if (!action.empty()) detail.last_action = std::move(action);
  return detail;
}

std::string routine_finished(Language language, std::optional<std::string_view> output) {
  std::string text = output ? clip_chars(format::strip_markdown(*output), 140) : std::string();
  // Tested after the markdown is stripped, so output made only of markup gets the fixed sentence
  // as well.
  if (text.empty()) return std::string(pick(language, "Routine finished.", "Rutin başarıyla tamamlandı."));
  return text;
}

std::string routine_failed(Language language, std::optional<std::string_view> error, bool canceled, bool timed_out,
                           std::uint64_t timeout_secs, std::optional<std::int64_t> next_attempt_ms) {
  const bool en = language.english();
  std::string text;
  // Cancelling outranks a timeout, and both outrank the error text, which is then ignored.
  if (canceled) {
    text = en ? "Canceled." : "İptal edildi.";
  } else if (timed_out) {
    // Multiplying by 1000 could wrap and show a short time for a huge limit, so the value is held
    // at the maximum.
    const std::uint64_t ms = timeout_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : timeout_secs * 1000;
    text = fmt::format("{} ({}).", en ? "Timed out" : "Zaman aşımına uğradı", duration(language, ms));
  } else {
    std::string line = error ? format::first_line(*error) : std::string();
    if (line.empty()) line = en ? "Routine failed" : "Rutin hatayla bitti";
    text = fmt::format("{}.", clip_chars(trim_trailing(std::move(line), "."), 109));
  }
  if (!next_attempt_ms) return text;
  // Clipping the reason to 80 characters here keeps the time of the next attempt in view. This
  // applies to cancelled and timed-out runs as well.
  return fmt::format("{} {} {}.", clip_chars(text, 80), en ? "Next attempt at" : "Sonraki deneme",
                     clock::local_hhmm(*next_attempt_ms));
}

std::string routine_skipped(Language language, std::uint32_t skipped, std::string_view run_time) {
  const bool en = language.english();
  // For a single run run_time names the run that was skipped; for several it names the latest of
  // them.
  if (skipped < 2)
    return en ? fmt::format("Skipped the {} run because the previous run was still active.", run_time)
              : fmt::format("Önceki çalışma hâlâ sürdüğü için {} çalışması başlatılmadı.", run_time);
  return en ? fmt::format("Skipped {} runs because the previous run was still active. Latest: {}.", skipped, run_time)
            : fmt::format("Önceki çalışma hâlâ sürdüğü için {} çalışma başlatılmadı (son: {}).", skipped, run_time);
}

std::string running_agents(Language language, std::uint64_t count) {
  if (!language.english()) return fmt::format("{} ajan devam ediyor.", count);
  // The verb travels with the noun so that both agree with the number: "1 agent is running." and
  // "2 agents are running." Turkish keeps the singular after a number and needs no such pair.
  return fmt::format("{} running.", counted(count, "agent is", "agents are"));
}

std::string offline_agents(Language language, std::uint64_t count) {
  // An empty text, not a sentence about zero agents.
  if (count == 0) return {};
  if (!language.english()) return fmt::format("Bağlantı koptuğunda {} ajan çalışıyordu.", count);
  return fmt::format("{} working when it went offline.", counted(count, "agent was", "agents were"));
}

std::string disk_body(Language language, std::uint32_t percent_used, std::uint64_t bytes_free) {
  const std::string free = bytes(language, bytes_free);
  // Turkish writes the percent sign before the number, as in "%91 dolu".
  return language.english() ? fmt::format("{}% full, {} free.", percent_used, free)
                            : fmt::format("%{} dolu, {} boş alan kaldı.", percent_used, free);
}

// Units are powers of 1024, and the precision falls as the number grows: 1.5 GB keeps a decimal,
// 12.6 is shown as "13 GB", and from 1000 GB on the value is given in TB. Below 1 GB the integer
// division drops the fraction of a megabyte.
std::string bytes(Language language, std::uint64_t count) {
  const double g = static_cast<double>(count) / 1073741824.0;
  if (g >= 1000) return one_decimal(language, g / 1024) + " TB";
  if (g >= 10) return fmt::format("{} GB", std::llround(g));
  if (g >= 1) return one_decimal(language, g) + " GB";
  return fmt::format("{} MB", count / 1048576);
}

std::string digest_body(Language language, std::uint64_t turns, std::uint64_t errors, std::uint64_t files,
                        std::uint64_t tokens, double cost_usd) {
  // Up to 999 the count is written in full; 12,345 becomes "12.3K".
  const std::string token_text = tokens > 999 ? fmt::format("{:.1f}K", static_cast<double>(tokens) / 1000)
                                              : fmt::format("{}", tokens);
  if (!language.english())
    return fmt::format("{} tur bitti, {} hata. {} dosya değişti. {} token \xC2\xB7 ${:.2f}", turns, errors, files,
                       token_text, cost_usd);
  return fmt::format("{} finished, {}. {} changed. {} {} \xC2\xB7 ${:.2f}", counted(turns, "turn", "turns"),
                     counted(errors, "error", "errors"), counted(files, "file", "files"), token_text,
                     tokens == 1 ? "token" : "tokens", cost_usd);
}

std::string digest_subtitle(Language language, std::uint64_t agents, std::uint64_t routines) {
  if (!language.english()) return fmt::format("{} ajan \xC2\xB7 {} rutin", agents, routines);
  return fmt::format("{} \xC2\xB7 {}", counted(agents, "agent", "agents"), counted(routines, "routine", "routines"));
}

std::string task_counts(Language language, std::uint64_t finished, std::uint64_t waiting, std::uint64_t stopped) {
  if (!language.english())
    return fmt::format("{} görev bitti, {} görev kararını bekliyor, {} görev durdu.", finished, waiting, stopped);
  // Only the waiting part has a verb that changes with the number, so only that pair carries one.
  return fmt::format("{} finished, {} waiting for your decision, {} stopped.", counted(finished, "task", "tasks"),
                     counted(waiting, "task is", "tasks are"), counted(stopped, "task", "tasks"));
}

std::string update_body(Language language, const protocol::ReleaseNote& note) {
  if (note.items.empty()) return std::string(pick(language, "The new version is running.", "Yeni sürüm çalışıyor."));
  std::string out;
  // Two titles are shown and the others counted: five items give "A · B · 3 more". An item without
  // an English title shows its general one.
  for (std::size_t i = 0; i < note.items.size() && i < 2; ++i) {
    const auto& item = note.items[i];
    if (i) out += " \xC2\xB7 ";
    out += language.english() && item.title_en ? *item.title_en : item.title;
  }
  if (note.items.size() > 2) {
    const std::size_t more = note.items.size() - 2;
    out += " \xC2\xB7 ";
    out += language.english() ? fmt::format("{} more", more) : fmt::format("{} yenilik daha", more);
  }
  return out;
}

// The duration comes first when both parts exist: 90,000 ms and 3 files give "1 min · 3 files". No
// duration and no files give no value at all, so a caller can tell that there is nothing to show.
std::optional<std::string> duration_and_files(Language language, std::optional<std::uint64_t> duration_ms,
                                              std::uint64_t files) {
  const bool en = language.english();
  std::vector<std::string> parts;
  if (duration_ms) {
    if (*duration_ms >= 60'000)
      parts.push_back(fmt::format("{} {}", *duration_ms / 60'000, en ? "min" : "dk"));
    else
      parts.push_back(fmt::format("{} {}", std::max<std::uint64_t>(1, *duration_ms / 1000), en ? "s" : "sn"));
  }
  if (files > 0) parts.push_back(en ? counted(files, "file", "files") : fmt::format("{} dosya", files));
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + " \xC2\xB7 " + parts[1];
}

std::string trusted_command_notice(Language language, std::string_view command) {
  return std::string(pick(language, "Trusted command ran without asking: ", "Güvenilen komut sormadan çalıştırıldı: ")) +
         clip_chars(command, 200);
}

std::optional<std::string> list_item_text(std::string_view line) {
  // Trimming works on decoded characters because a Unicode space can take several bytes. A bare "-
  // " shrinks to "-" here and so no longer counts as an item.
  std::u32string chars = unicode::decode(line);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && unicode::is_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_space(chars[end - 1])) --end;
  const std::string text = unicode::encode(std::u32string_view(chars).substr(begin, end - begin));
  std::string_view rest;
  if (text.starts_with("- ") || text.starts_with("* ")) {
    rest = std::string_view(text).substr(2);
  } else {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Two bytes must follow the digits for the mark and its space. "12." has two digits and a size
    // of 3, and 4 > 3, so it is no item; "12) fix" passes and yields "fix".
    if (digits == 0 || digits + 2 > text.size()) return std::nullopt;
    const std::string_view mark = std::string_view(text).substr(digits, 2);
    if (mark != ". " && mark != ") ") return std::nullopt;
    rest = std::string_view(text).substr(digits + 2);
  }
  std::string item = format::strip_markdown(rest);
  // A mark followed only by markup leaves nothing to show and is not counted as a step.
  if (item.empty()) return std::nullopt;
  return item;
}

}  // namespace yw::daemon::notify::texts
