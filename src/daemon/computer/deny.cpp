/*
 * Decides by name, title or address what the computer tools must refuse or treat as a special
 * class. App names pass through normalize_app_name before they are compared, and so do the owner's
 * extra entries when deny_settings builds the DenySettings. Titles and pane texts are only
 * lower-cased, and titles trimmed too, while addresses are read by parse_url and then compared
 * with the service's own port. Nothing here keeps state between calls.
 */
#include "daemon/computer/deny.hpp"

#include <algorithm>
#include <array>

#include "agent/lower_case.hpp"
#include "core/text.hpp"
#include "daemon/computer/url.hpp"
#include "daemon/socket_address.hpp"

namespace yw::daemon::computer {
namespace {

// Matched whole against normalised names. The Linux programs stand beside the Windows and
// macOS names of the same kinds of app.
constexpr std::string_view kOffLimits[] = {
    // this service
    "yarrowells", "yarro wells", "yarro-wells", "ai.brenmoor.yarrowells.mac",
    // keychains and password managers
    "keychain access", "keychainaccess", "com.apple.keychainaccess", "passwords", "apple passwords",
    "icloud passwords", "com.apple.passwords", "1password", "1password 7", "com.1password.1password",
    "com.agilebits.onepassword7", "bitwarden", "com.bitwarden.desktop", "lastpass", "com.lastpass.lastpass",
    "dashlane", "com.dashlane.dashlane", "com.dashlane.dashlanephonefinal", "keepassxc", "org.keepassxc.keepassxc",
    "seahorse", "org.gnome.seahorse.application",
    // credential prompts
    "securityagent", "com.apple.securityagent", "com.apple.localauthentication.uiagent", "coreautha",
    "credentialuibroker", "windows security",
    // credential prompts on Linux: ssh and polkit agents, the keyring prompt (pinentry by prefix below)
    "ssh-askpass", "ssh-askpass-gnome", "gnome-ssh-askpass", "ksshaskpass", "lxqt-openssh-askpass",
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1", "polkit-mate-authentication-agent-1",
    "lxpolkit", "lxqt-policykit-agent", "xfce-polkit", "gcr-prompter",
    // system settings
    "system settings", "systemsettings", "system preferences", "com.apple.systempreferences",
    "gnome-control-center", "org.gnome.settings", "xfce4-settings-manager", "cinnamon-settings",
    "mate-control-center", "lxqt-config",
    // terminals
    "terminal", "com.apple.terminal", "iterm", "iterm2", "com.googlecode.iterm2", "ghostty", "warp", "dev.warp.warp",
    "dev.warp.warp-stable", "wezterm", "wezterm-gui", "alacritty", "org.alacritty", "io.alacritty", "kitty",
    "windowsterminal", "windows terminal", "gnome-terminal", "org.gnome.terminal", "konsole", "org.kde.konsole",
    "com.mitchellh.ghostty", "com.github.wez.wezterm", "net.kovidgoyal.kitty",
    // terminals on Linux
    "gnome-terminal-server", "xterm", "uxterm", "xfce4-terminal", "tilix", "com.gexperts.tilix", "foot", "footclient",
    "org.codeberg.dnkl.foot", "org.gnome.console", "kgx", "terminator", "mate-terminal", "lxterminal",
    "qterminal", "urxvt", "rxvt", "st", "sakura", "guake", "yakuake", "terminology",
};

// Separate from kOffLimits: a name added here changes only is_system_settings_app, and
// is_off_limits refuses it only if it is listed there as well. Entries must be written in
// normalised form, or they can never match.
constexpr std::string_view kSettingsNames[] = {
    "system settings", "system preferences", "com.apple.systempreferences", "gnome-control-center",
    "org.gnome.settings", "systemsettings", "xfce4-settings-manager", "cinnamon-settings",
};

constexpr std::string_view kPrivacyPhrases[] = {
    "privacy & security", "security & privacy", "gizlilik ve g\u00fcvenlik", "security.privacy", "privacy-security",
};

// Searched for inside the normalised name, so "google chrome" and "firefox-esr" both match. A
// short word here would catch unrelated apps, which is why is_browser compares "edge" and "arc"
// whole.
constexpr std::string_view kBrowserWords[] = {
    "browser", "chrome", "chromium", "safari", "firefox", "brave", "vivaldi",
    "edgemac", "msedge", "opera", "duckduckgo", "thebrowser", "orion", "epiphany",
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool is_loopback_or_any(const Host& host) {
  if (const auto* d = std::get_if<std::string>(&host)) {
    std::string_view name = *d;
    while (name.ends_with('.')) name.remove_suffix(1);
    return name == "localhost";
  }
  auto v4_is = [](std::uint32_t a) { return (a >> 24) == 127 || a == 0; };
  if (const auto* v4 = std::get_if<Ipv4>(&host)) return v4_is(v4->address);
  const auto& p = std::get<Ipv6>(host).pieces;
  const bool high_zero = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t v) { return v == 0; });
  if (high_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
  return high_zero && p[5] == 0xffff && v4_is((static_cast<std::uint32_t>(p[6]) << 16) | p[7]);
}

}  // namespace

// Trailing slashes must go before the cut at the last separator, or "Bitwarden.app/" would leave
// an empty name. "C:\Program Files\Bitwarden\Bitwarden.exe" becomes "bitwarden". At most one
// suffix is removed, and lower-casing first lets ".EXE" match too.
std::string normalize_app_name(std::string_view name) {
  std::string_view s = text::trim(name);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  if (const std::size_t cut = s.find_last_of("/\\"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  std::string out = agent::lower_case(s);
  if (out.ends_with(".app") || out.ends_with(".exe")) out.resize(out.size() - 4);
  else if (out.ends_with(".desktop")) out.resize(out.size() - 8);
  return out;
}

DenySettings deny_settings(const config::Config& config) {
  DenySettings settings;
  // Entries are normalised once here because is_off_limits compares them as they stand. A blank
  // entry becomes an empty string, which then matches an empty app name.
  for (const std::string& entry : config.computer_tools_refuse_extra) settings.refuse_extra.push_back(normalize_app_name(entry));
  // A listen address that does not parse leaves the default port of DenySettings in place.
  if (auto address = parse_socket_address(config.listen)) settings.service_port = address->port;
  return settings;
}

bool is_off_limits(const DenySettings& settings, std::string_view name) {
  const std::string n = normalize_app_name(name);
  // The prefix test covers the variants of pinentry, such as pinentry-qt and pinentry-gnome3,
  // which whole-name matching would miss.
  if (listed(kOffLimits, n) || n.starts_with("pinentry")) return true;
  return std::ranges::find(settings.refuse_extra, n) != settings.refuse_extra.end();
}

bool is_system_settings_app(std::string_view name) { return listed(kSettingsNames, normalize_app_name(name)); }

bool is_browser(std::string_view name) {
  const std::string n = normalize_app_name(name);
  if (n == "edge" || n == "arc") return true;
  return std::ranges::any_of(kBrowserWords, [&n](std::string_view w) { return n.find(w) != std::string::npos; });
}

bool is_own_window_title(std::string_view title) {
  const std::string t = agent::lower_case(text::trim(title));
  // The separator is part of the prefix, so "Yarro Wells - Chats" matches but "Yarro Wells Notes"
  // does not.
  return t == "yarro wells" || t.starts_with("yarro wells - ") || t.starts_with("yarro wells \u2014 ");
}

bool is_privacy_pane(std::string_view text) {
  const std::string t = agent::lower_case(text);
  return std::ranges::any_of(kPrivacyPhrases, [&t](std::string_view p) { return t.find(p) != std::string::npos; });
}

bool is_forbidden_url(const DenySettings& settings, std::string_view address) {
  const std::optional<Url> url = parse_url(address);
  // Text that does not read as an address is not forbidden by this check.
  if (!url) return false;
  if (url->scheme == "x-apple.systempreferences" || url->scheme == "ms-settings" || url->scheme == "yarrowells") {
    return true;
  }
  if (url->scheme != "http" && url->scheme != "https") return false;
  const std::uint16_t port = url->port.value_or(url->scheme == "http" ? 80 : 443);
  return port == settings.service_port && url->host && is_loopback_or_any(*url->host);
}

}  // namespace yw::daemon::computer
