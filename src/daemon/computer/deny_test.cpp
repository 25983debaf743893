/*
 * Checks the deny rules against tables of names, titles and addresses, and the address parser
 * against Node's URL class. The DenyLists tests build their settings through deny_settings, so the
 * normalising of owner entries and the reading of the listen port are covered along with the
 * checks. The Urls test matters to them because is_forbidden_url can judge only what parse_url
 * makes of an address. It runs node through a shell and fails where node cannot be run.
 */
#include "daemon/computer/deny.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "daemon/computer/url.hpp"
#include "json/value.hpp"

namespace yw::daemon::computer {
namespace {

TEST(DenyLists, NamesAreMatchedWholeAfterNormalising) {
  config::Config config;
  // The spaces, capitals and suffix show that the entry itself is normalised: it becomes
  // "myvault", the name that the table below expects to be refused.
  config.computer_tools_refuse_extra = {"  MyVault.exe  "};
  const DenySettings settings = deny_settings(config);
  struct Case {
    std::string_view name;
    bool off_limits;
  };
  // The false cases guard against matching by part: "Terminal Emulator Pro" contains "terminal"
  // and "footnotes" starts with "foot", yet neither equals a listed name.
  const Case cases[] = {
      {"Windows Terminal", true},
      {"WindowsTerminal.exe", true},
      {"windowsterminal", true},
      {"Terminal Emulator Pro", false},
      {"C:\\Program Files\\Bitwarden\\Bitwarden.exe", true},
      {"Bitwarden.app/", true},
      {"  bitwarden ", true},
      {"1Password.exe", true},
      {"Passwords", true},
      {"Password Safe", false},
      {"myvault", true},
      {"Yarro Wells", true},
      {"/usr/libexec/gnome-terminal-server", true},
      {"org.gnome.Terminal.desktop", true},
      {"xterm", true},
      {"konsole", true},
      {"xfce4-terminal", true},
      {"tilix", true},
      {"kitty", true},
      {"alacritty", true},
      {"foot", true},
      {"/usr/bin/pinentry-gnome3", true},
      {"pinentry-qt", true},
      {"ssh-askpass", true},
      {"polkit-gnome-authentication-agent-1", true},
      {"gnome-control-center", true},
      {"systemsettings", true},
      {"gedit", false},
      {"footnotes", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_off_limits(settings, c.name), c.off_limits) << c.name;
  // Both sides shrink to an empty string here. The table above has the opposite case, where an
  // empty name finds no empty entry and is let through.
  config.computer_tools_refuse_extra = {""};
  EXPECT_TRUE(is_off_limits(deny_settings(config), "  ")) << "an empty name matches only an empty entry";
}

TEST(DenyLists, AppClassesTitlesAndPages) {
  // "Chrome Remote Desktop" counts as a browser because the word may stand anywhere in the name.
  for (std::string_view browser : {"Google Chrome.app", "msedge.exe", "Arc", "Chrome Remote Desktop", "firefox-esr", "Edge"}) {
    EXPECT_TRUE(is_browser(browser)) << browser;
  }
  // These hold "arc" and "edge" as parts, so they would fail if those two were moved into the
  // substring list.
  for (std::string_view other : {"arcade", "edger", "Mail"}) EXPECT_FALSE(is_browser(other)) << other;
  EXPECT_TRUE(is_system_settings_app("System Settings.app"));
  EXPECT_FALSE(is_system_settings_app("Settings Helper"));
  EXPECT_TRUE(is_own_window_title("Yarro Wells \u2014 Settings"));
  EXPECT_TRUE(is_own_window_title("  YARRO WELLS "));
  EXPECT_TRUE(is_own_window_title("yarro wells - Chats"));
  EXPECT_FALSE(is_own_window_title("Yarro Wellsx"));
  EXPECT_FALSE(is_own_window_title("Yarro Wells Notes"));
  EXPECT_TRUE(is_privacy_pane("Settings \u2014 PRIVACY & SECURITY"));
  // Needs a lower-casing that goes beyond ASCII, since the capital U with diaeresis must become
  // its small form before the phrase can match.
  EXPECT_TRUE(is_privacy_pane("GIZLILIK VE G\u00dcVENLIK"));
  EXPECT_FALSE(is_privacy_pane("Privacy and Security"));
}

TEST(DenyLists, ForbiddenAddressesAreTheSettingsSchemesAndTheServiceItself) {
  config::Config config;  // listens on 127.0.0.1:7878
  // Taken before config.listen changes below, so these settings keep port 7878 while on_80 gets
  // its port from the later address.
  const DenySettings settings = deny_settings(config);
  config.listen = "not an address";
  EXPECT_EQ(deny_settings(config).service_port, 7878);
  config.listen = "[::1]:80";
  const DenySettings on_80 = deny_settings(config);
  struct Case {
    std::string_view url;
    bool forbidden;
  };
  const Case cases[] = {
      {"ms-settings:privacy-webcam", true},
      {"MS-Settings:display", true},
      {"yarrowells://pair/abc", true},
      {"x-apple.systempreferences:com.apple.preference.security", true},
      {"http://127.0.0.1:7878/", true},
      {"http://127.0.0.1:7879/", false},
      {"http://2130706433:7878/", true},
      {"http://0x7f.1:7878/", true},
      {"http://0177.0.0.1:7878/", true},
      {"HTTPS://LOCALHOST.:7878", true},
      {"http://localhost/", false},
      {"http://[::1]:7878/", true},
      {"http://[::]:7878/", true},
      {"http://[::ffff:127.0.0.1]:7878/", true},
      {"http://[::ffff:7f00:1]:7878/", true},
      {"http://0.0.0.0:7878/", true},
      {"http://0:7878/", true},
      {"http://user:pw@127.1:7878/x", true},
      {"http://127.0.0.1.:7878/", true},
      {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:7878/", true},
      {"http://%6cocalhost:7878/", true},
      {"http:\\\\127.0.0.1:7878", true},
      {"  http://127.0.0.1:7878  ", true},
      {"http://example.com:7878/", false},
      {"http://128.0.0.1:7878/", false},
      {"http://[::2]:7878/", false},
      {"http://256.0.0.1:7878/", false},
      {"ftp://127.0.0.1:7878/", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_forbidden_url(settings, c.url), c.forbidden) << c.url;
  // Neither address names a port, so the scheme's default decides: 80 equals the service port and
  // 443 does not.
  EXPECT_TRUE(is_forbidden_url(on_80, "http://localhost/"));
  EXPECT_FALSE(is_forbidden_url(on_80, "https://localhost/"));
}

// Our reading of scheme, host and port against a browser engine's, case by case.
TEST(Urls, ReadLikeNodesUrl) {
  // Many entries sit on either side of a limit. 4294967295 is the largest 32-bit address and
  // 4294967296 is one too many; in "1.2.65535" the last part fills two bytes, which 65536 would
  // overflow; port 65535 fits and 65536 does not.
  const std::vector<std::string> urls = {
      "http://2130706433:7878/", "http://0x7f.1:7878/", "http://0x7F.0.0.1/", "http://0177.1/", "http://00000177.1/",
      "http://127.1.2/", "http://4294967295/", "http://4294967296/", "http://1.2.3.4.5/", "http://1.2.3.256/",
      "http://1.2.65536/", "http://1.2.65535/", "http://0x/", "http://0xg/", "http://09/", "http://1..2/",
      "http://127.0.0.1./", "http://127.0.0.1../", "http://foo.09/", "http://foo.0x1/", "http://foo.1a/",
      "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]:80/",
      "http://[1::2::3]/", "http://[::1.2.3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1%25eth0]/",
      "http://[2001:db8:0:0:1:0:0:1]/", "http://[1:0:0:2::3:0]/", "https://LocalHost:443/", "https://h:0443/",
      "http://h:65535/", "http://h:65536/", "http://h:8x/", "http://h:/", "http://u@h@localhost:1/",
      "http:////localhost:9/", "http:\\\\localhost:9\\x", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/",
      "http://%6c%6f%63alhost/", "http://%31%32%37.0.0.1/", "http://a b/", "http://xn--nxasmq6b/", "http://\u00fc.de/",
      "http://\t127.0.0.1\n:78\r78/", "http://", "http:", "1http://x/", "ms-settings:privacy", "yarrowells://x/y",
      "x-apple.systempreferences:foo", "http://%zz/", "http://a%00b/", "http://[]/",
  };
  // The cases travel in a file because they hold tabs, line breaks, spaces and backslashes that a
  // shell command line would alter. The process id keeps runs at the same time from sharing a
  // file.
  const std::string list = "/tmp/yw-url-cases-" + std::to_string(::getpid()) + ".json";
  {
    json::Array items;
    for (const std::string& u : urls) items.emplace_back(u);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // node opens the file.
    std::ofstream(list) << json::to_text(json::Value(std::move(items)));
  }
  // The script stands inside double quotes in the shell command, so it must use single quotes only
  // and no dollar signs or backticks. It answers null where the URL constructor throws;
  // slice(0,-1) drops the colon that protocol ends with.
  const std::string script =
      "const l=JSON.parse(require('fs').readFileSync(process.argv[1]));"
      "console.log(JSON.stringify(l.map(u=>{try{const x=new URL(u);"
      "return [x.protocol.slice(0,-1),x.hostname,x.port]}catch(e){return null}})))";
  const std::string command = "node -e \"" + script + "\" " + list;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads until the end of the output before pclose, so that node is not cut off while still
  // writing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "node is needed for this comparison: " << out;
  std::remove(list.c_str());
  Result<json::Value> answers = json::parse(out);
  ASSERT_TRUE(answers) << out;
  // Answers are matched to the inputs by position, so the loop below relies on equal counts.
  ASSERT_EQ(answers->if_array()->size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const json::Value& node = (*answers->if_array())[i];
    const std::optional<Url> ours = parse_url(urls[i]);
    SCOPED_TRACE(urls[i]);
    // A refusal must be mutual: where node throws, parse_url has to give nothing.
    if (node.is_null()) {
      EXPECT_FALSE(ours) << "node refuses it";
      continue;
    }
    ASSERT_TRUE(ours) << "node reads it";
    const json::Array& parts = *node.if_array();
    EXPECT_EQ(ours->scheme, *parts[0].if_string());
    const bool special = ours->scheme == "http" || ours->scheme == "https";
    if (!special) continue;  // only the scheme of other addresses matters
    EXPECT_EQ(ours->host ? host_text(*ours->host) : std::string(), *parts[1].if_string());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : std::string(), *parts[2].if_string());
  }
}

}  // namespace
}  // namespace yw::daemon::computer
