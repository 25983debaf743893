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

protocol::TimelineItem permission(std::string tool, std::string sentence) {
  protocol::PermissionItem request;
  request.request_id = "p1";
  request.tool_name = std::move(tool);
  request.title = "Firefox";
  request.human = protocol::PermissionHuman{
      .kind = std::nullopt, .effect_kind = std::nullopt, .sentence = std::move(sentence), .effect = std::nullopt};
  protocol::TimelineItem item;
  item.id = "p";
  item.kind = std::move(request);
  return item;
}

std::string text_of(const protocol::TimelineItem& item) {
  if (const auto* n = std::get_if<protocol::item::Notice>(&item.kind)) return n->text;
  return std::get<protocol::PermissionItem>(item.kind).human->sentence;
}

TEST(LocalizeItems, ComputerRequestsInTheClientsLanguageTrustedNoticesInEnglish) {
  const std::string turkish_notice = "Güvenilen komut sormadan çalıştırıldı: npm test";
  struct Case {
    const char* name;
    bool english;
    protocol::TimelineItem item;
    std::string shown;
  };
  const Case cases[] = {
      {"trusted notice, English client", true, notice("trusted_command", turkish_notice),
       "Trusted command ran without asking: npm test"},
      {"trusted notice, Turkish client", false, notice("trusted_command", turkish_notice), turkish_notice},
      {"another code is never rewritten", true, notice("api_retry", turkish_notice), turkish_notice},
      {"computer view, English client", true, permission("computer_view", "İzin istiyor: Firefox"),
       "Asks for permission: Firefox"},
      {"computer control, Turkish client", false, permission("computer_control", "Asks for permission: Firefox"),
       "İzin istiyor: Firefox"},
      {"another tool keeps its explanation", true, permission("Bash", "İzin istiyor: ls"), "İzin istiyor: ls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFeatures features(true);
    features.set(ClientFeatures::kEnglish, c.english);
    std::vector<protocol::TimelineItem> items{c.item};
    features.localize_items(items);
    EXPECT_EQ(text_of(items[0]), c.shown);
    // A forwarded timeline event is adapted the same way, and only when something changes.
    protocol::Event event(protocol::Event::Timeline{.agent_id = "a1", .items = {c.item}});
    EXPECT_EQ(features.adapts(event), text_of(c.item) != c.shown);
    EXPECT_EQ(text_of(std::get<protocol::Event::Timeline>(features.adapt_event(event).body).items[0]), c.shown);
  }
}

}  // namespace
}  // namespace yw::daemon::session
