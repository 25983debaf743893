/*
 * Turns TOML text into a Config and back, and settles `default_mode` at start-up. Config::load and
 * load_or_init both go through read_file and then parse_file, which puts the path in front of what
 * parse reports; Config::from_toml calls parse directly. load_or_init also asks the store, and
 * writes the file, where needed, before it records the step there. Its writes go through
 * write_config_file, where a synced temporary file takes the target's name by rename. Failures
 * travel up as Result values.
 */
#include "daemon/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/internal/providers_toml.hpp"
#include "daemon/internal/toml_reading.hpp"

namespace yw::config {

namespace fs = std::filesystem;
namespace tr = daemon::toml_reading;

namespace {

constexpr auto& kModeTexts = json::Describe<AccessMode>::texts;

// The index found in kModeTexts is cast straight to the enum, so the texts must stand in the order
// of the enumerators, counted from 0.
tr::Read<AccessMode> read_mode(const toml::node& value) {
  auto index = tr::variant(value, kModeTexts);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<AccessMode>(*index);
}

// Pairs each top-level key with the code that stores its value; a key without an entry is refused,
// and the message lists the keys in this order. The array size must grow with the table: too small
// does not compile, too large leaves empty entries at the end.
const std::array<tr::Field<Config>, 17> kFields{{
    {"listen", [](const toml::node& v, Config& c) { return tr::assign(c.listen, tr::string(v)); }},
    {"allowed_hosts", [](const toml::node& v, Config& c) { return tr::assign(c.allowed_hosts, tr::strings(v)); }},
    {"trust_proxy_headers", [](const toml::node& v, Config& c) { return tr::assign(c.trust_proxy_headers, tr::boolean(v)); }},
    {"session_days", [](const toml::node& v, Config& c) { return tr::assign(c.session_days, tr::u32(v)); }},
    {"idle_agent_minutes", [](const toml::node& v, Config& c) { return tr::assign(c.idle_agent_minutes, tr::u64(v)); }},
    {"default_mode", [](const toml::node& v, Config& c) { return tr::assign(c.default_mode, read_mode(v)); }},
    {"routine_max_mode", [](const toml::node& v, Config& c) { return tr::assign(c.routine_max_mode, read_mode(v)); }},
    {"default_cwd", [](const toml::node& v, Config& c) { return tr::assign(c.default_cwd, tr::string(v)); }},
    {"short_names_model", [](const toml::node& v, Config& c) { return tr::assign(c.short_names_model, tr::boolean(v)); }},
    {"push_gateway_url", [](const toml::node& v, Config& c) { return tr::assign(c.push_gateway_url, tr::string(v)); }},
    {"ios_invite_url", [](const toml::node& v, Config& c) { return tr::assign(c.ios_invite_url, tr::string(v)); }},
    {"auto_update", [](const toml::node& v, Config& c) { return tr::assign(c.auto_update, tr::boolean(v)); }},
    {"update_url", [](const toml::node& v, Config& c) { return tr::assign(c.update_url, tr::string(v)); }},
    {"update_key", [](const toml::node& v, Config& c) { return tr::assign(c.update_key, tr::string(v)); }},
    {"computer_tools", [](const toml::node& v, Config& c) { return tr::assign(c.computer_tools, tr::boolean(v)); }},
    {"computer_tools_refuse_extra", [](const toml::node& v, Config& c) { return tr::assign(c.computer_tools_refuse_extra, tr::strings(v)); }},
    {"providers", [](const toml::node& v, Config& c) { return tr::read_providers(v, c.providers); }},
}};

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// The whole file as text; no value when the file does not exist.
Result<std::optional<std::string>> read_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent. If other failures did too, load_or_init would write
    // defaults over a file it merely could not open.
    if (errno == ENOENT) return std::nullopt;
    return fail("cannot read " + file.string(), Error(system_message(errno)));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      int error = errno;
      ::close(fd);
      return fail("cannot read " + file.string(), Error(system_message(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked before parsing, so a bad byte is reported as "cannot read" and not as a TOML error.
  if (!yw::text::is_valid_utf8(text))
    return fail("cannot read " + file.string(), Error("stream did not contain valid UTF-8"));
  return text;
}

// The root table is kept beside the record because the record cannot tell a written `default_mode
// = "auto"` from an absent key, and load_or_init needs that difference.
struct Parsed {
  toml::table root;
  Config config;
};

Result<Parsed> parse(std::string_view text) {
  Parsed parsed;
  try {
    parsed.root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(tr::describe(text, e.source().begin, e.description()));
  }
  if (auto read = tr::read_fields<Config>(parsed.root, kFields, parsed.config); !read)
    return fail(tr::describe(text, read.error().where, read.error().text));
  return parsed;
}

Result<Parsed> parse_file(const fs::path& file, std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return fail("invalid " + file.string(), std::move(parsed.error()));
  return parsed;
}

// One write may take only part of the text, so the view shrinks by what was taken until nothing is
// left. Zero bytes taken is an error, or the loop might never end.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_message(errno));
    if (n == 0) return fail("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Forces the bytes to disk before write_config_file renames; otherwise a crash could leave the
  // final name on an incomplete file.
  if (::fsync(fd) != 0) return fail(system_message(errno));
  return {};
}

}  // namespace

std::string_view access_mode_text(AccessMode mode) { return json::text_of(mode); }

Result<Config> Config::from_toml(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->config);
}

Result<Config> Config::load(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Config{};
  auto parsed = parse_file(file, **text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->config);
}

// The plain keys must come before the providers sections, since TOML counts a key after a
// `[table]` header as part of that table.
std::string Config::to_toml() const {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  auto flag = [](bool value) { return value ? "true" : "false"; };
  line("listen", tr::toml_string(listen));
  line("allowed_hosts", tr::string_array(allowed_hosts));
  line("trust_proxy_headers", flag(trust_proxy_headers));
  line("session_days", std::to_string(session_days));
  line("idle_agent_minutes", std::to_string(idle_agent_minutes));
  line("default_mode", tr::toml_string(access_mode_text(default_mode)));
  // TOML has no null, so an empty optional is shown by leaving its line out, and it reads back as
  // empty.
  if (routine_max_mode) line("routine_max_mode", tr::toml_string(access_mode_text(*routine_max_mode)));
  if (default_cwd) line("default_cwd", tr::toml_string(*default_cwd));
  line("short_names_model", flag(short_names_model));
  line("push_gateway_url", tr::toml_string(push_gateway_url));
  line("ios_invite_url", tr::toml_string(ios_invite_url));
  line("auto_update", flag(auto_update));
  line("update_url", tr::toml_string(update_url));
  line("update_key", tr::toml_string(update_key));
  line("computer_tools", flag(computer_tools));
  if (!computer_tools_refuse_extra.empty())
    line("computer_tools_refuse_extra", tr::string_array(computer_tools_refuse_extra));
  for (const std::string& section : tr::providers_sections(providers)) out += "\n" + section;
  return out;
}

Result<void> write_config_file(const fs::path& file, std::string_view text) {
  fs::path temporary = file;
  temporary.replace_extension(uuid::v7() + ".tmp");
  // For failures once the temporary exists. The caller builds the cause before unlink runs, so
  // unlink cannot change the errno being reported.
  auto failed = [&](Error cause) -> Result<void> {
    ::unlink(temporary.c_str());
    return fail("cannot write " + file.string(), std::move(cause));
  };
  // 0600: provider environments may carry API keys.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + file.string(), Error(system_message(errno)));
  auto written = write_all(fd, text);
  // close stands first so that it runs even after a failed write; its own error counts only when
  // there is no earlier one.
  if (::close(fd) != 0 && written) written = fail(system_message(errno));
  if (!written) return failed(std::move(written.error()));
  if (::rename(temporary.c_str(), file.c_str()) != 0) return failed(Error(system_message(errno)));
  return {};
}

Result<Config> load_or_init(const fs::path& file, SettingsStore& store) {
  auto migrated = store.get_setting(kDefaultModeMigrated);
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  // Any stored value counts as done, even "false".
  const bool step_done = migrated->has_value();
  bool existing = false;
  if (!step_done) {
    auto has_rows = store.has_agents_or_devices();
    if (!has_rows) return std::unexpected(std::move(has_rows.error()));
    existing = *has_rows;
  }
  // Called once the file is in place. If storing fails after a pin, the next start finds
  // `default_mode` in the file and does not add it again, which TOML would refuse as a duplicate
  // key.
  auto mark_done = [&]() -> Result<void> {
    if (step_done) return {};
    return store.set_setting(kDefaultModeMigrated, "true");
  };

  auto text = read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    Config config;
    // With the step already done, a deleted file comes back with the plain default, even when the
    // store has agents or devices.
    if (!step_done && existing) config.default_mode = AccessMode::kFull;
    std::string whole = std::string(kFileHeader) + "\n" + config.to_toml();
    if (auto written = write_config_file(file, whole); !written) return std::unexpected(std::move(written.error()));
    if (auto marked = mark_done(); !marked) return std::unexpected(std::move(marked.error()));
    return config;
  }

  auto parsed = parse_file(file, **text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Looks at the top level only: a `default_mode` under `[providers.claude.env]` does not count.
  if (!step_done && existing && !parsed->root.contains("default_mode")) {
    parsed->config.default_mode = AccessMode::kFull;
    // The line goes after a byte-order mark: before it, the mark would no longer lead the file.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    std::string_view body = **text;
    const std::string_view mark = body.starts_with(kMark) ? kMark : std::string_view();
    // The line goes in front because at the end it could fall into the last table. The rest of the
    // text, comments included, stays byte for byte.
    std::string pinned = std::string(mark) + "default_mode = \"full\"\n" + std::string(body.substr(mark.size()));
    if (auto written = write_config_file(file, pinned); !written) return std::unexpected(std::move(written.error()));
  }
  if (auto marked = mark_done(); !marked) return std::unexpected(std::move(marked.error()));
  return std::move(parsed->config);
}

// The result points into `value`, so the caller's text must outlive it.
std::string_view host_without_port(std::string_view value) {
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close != std::string_view::npos) return value.substr(0, close + 1);
  }
  // Cuts at the last colon only when nothing but digits follows, or nothing at all: "localhost:"
  // gives "localhost", while "localhost:web" stays whole. An unclosed "[::1" gets here too and
  // gives "[:".
  std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos &&
      value.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos)
    return value.substr(0, colon);
  return value;
}

}  // namespace yw::config
