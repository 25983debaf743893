// Timeline items as each client reads them.
#include "daemon/session/context.hpp"

#include <gtest/gtest.h>

#include "protocol/event.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::daemon::session {
namespace {

protocol::TimelineItem notice(std::string code, std::string text) {
  protocol::TimelineItem item;
  item.id = "n";
  item.kind =
      protocol::item::Notice{.level = protocol::NoticeLevel::kInfo, .code = std::move(code), .text = std::move(text)};
  return item;
}

protocol::TimelineItem permission(std::string tool, std::string sentence,
                                  std::optional<std::string> kind = std::nullopt,
                                  std::optional<std::string> effect = std::nullopt) {
  protocol::PermissionItem request;
  request.request_id = "p1";
  request.tool_name = std::move(tool);
  request.title = "Firefox";
  request.input = json::Object{{"app", "Firefox"}};
  request.human = protocol::PermissionHuman{
      .kind = std::move(kind), .effect_kind = std::nullopt, .sentence = std::move(sentence), .effect = std::move(effect)};
  protocol::TimelineItem item;
  item.id = "p";
  item.kind = std::move(request);
  return item;
}

std::string text_of(const protocol::TimelineItem& item) {
  if (const auto* n = std::get_if<protocol::item::Notice>(&item.kind)) return n->text;
  return std::get<protocol::PermissionItem>(item.kind).human->sentence;
}

// The kind keys of a permission's explanation, "" for none.
std::string keys_of(const protocol::TimelineItem& item) {
  const auto* p = std::get_if<protocol::PermissionItem>(&item.kind);
  if (!p || !p->human) return "";
  return p->human->kind.value_or("") + "/" + p->human->effect_kind.value_or("");
}

TEST(LocalizeItems, ComputerRequestsInTheClientsLanguageTrustedNoticesInEnglish) {
  const std::string turkish_notice = "Güvenilen komut sormadan çalıştırıldı: npm test";
  const std::string gap_turkish =
      "Paylaşılan konuşmanın bir bölümü burada yok: bağlantı, karşı bilgisayarın sakladığından daha uzun süre "
      "kesik kaldı.";
  const std::string gap_english =
      "Part of the shared conversation is missing here: the link was down for longer than the host keeps it.";
  const std::string install_note = "İnternetten indirir, proje ayar dosyası güncellenir.";
  struct Case {
    const char* name;
    bool english;
    protocol::TimelineItem item;
    std::string shown;
    std::string keys = "";
  };
  const Case cases[] = {
      {"trusted notice, English client", true, notice("trusted_command", turkish_notice),
       "Trusted command ran without asking: npm test"},
      {"trusted notice, Turkish client", false, notice("trusted_command", turkish_notice), turkish_notice},
      {"another code is never rewritten", true, notice("api_retry", turkish_notice), turkish_notice},
      // The shared chat's mark of a missing part, stored in Turkish (or in English before).
      {"gap notice, English client", true, notice("share_gap", gap_turkish), gap_english},
      {"gap notice, Turkish client", false, notice("share_gap", gap_turkish), gap_turkish},
      {"an older English gap notice, Turkish client", false, notice("share_gap", gap_english), gap_turkish},
      {"computer view, English client", true, permission("computer_view", "Firefox penceresini okumak istiyor"),
       "Wants to view Firefox", "/"},
      {"computer control, Turkish client", false, permission("computer_control", "Wants to control Firefox"),
       "Firefox uygulamasını kontrol etmek istiyor", "/"},
      {"another tool keeps its explanation", true, permission("Bash", "İzin istiyor: ls", "run_command"),
       "İzin istiyor: ls", "run_command/"},
      // Explanations stored before the keys existed get them from their Turkish titles.
      {"an old explanation, English client", true, permission("Bash", "Testleri çalıştırmak istiyor"),
       "Testleri çalıştırmak istiyor", "run_tests/"},
      {"an old install explanation", false,
       permission("Bash", "Yeni bir paket kurmak istiyor", std::nullopt, install_note),
       "Yeni bir paket kurmak istiyor", "install_package/download_and_update_config"},
      {"an English sentence is no stored title", true, permission("Bash", "Wants to run tests"),
       "Wants to run tests", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFeatures features(true);
    features.set(ClientFeatures::kEnglish, c.english);
    std::vector<protocol::TimelineItem> items{c.item};
    features.localize_items(items);
    EXPECT_EQ(text_of(items[0]), c.shown);
    EXPECT_EQ(keys_of(items[0]), c.keys);
    // A forwarded timeline event is adapted the same way, and only when something may change.
    protocol::Event event(protocol::Event::Timeline{.agent_id = "a1", .items = {c.item}});
    if (text_of(c.item) != c.shown || keys_of(c.item) != c.keys) {
      EXPECT_TRUE(features.adapts(event));
    }
    const protocol::Event forwarded = features.adapt_event(event);
    const auto& adapted = std::get<protocol::Event::Timeline>(forwarded.body).items[0];
    EXPECT_EQ(text_of(adapted), c.shown);
    EXPECT_EQ(keys_of(adapted), c.keys);
  }
}

}  // namespace
}  // namespace yw::daemon::session
