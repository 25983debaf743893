// document.cpp: the release notes built into the service, newest release first.
#include "daemon/release_notes/release_notes.hpp"

namespace yw::daemon::release_notes {

// The view points at a string literal, so it stays valid for the whole run and nobody has to copy
// or free it. The text is parsed as one piece: a single mistake in any entry makes read_document
// return an empty list, and all notes disappear without a log line. A release also needs an entry
// whose "version" equals cli::kVersion character for character; otherwise current() finds nothing
// and announce_once records the new version without telling the phones.
std::string_view document() {
  // The raw string ends only at the closing parenthesis followed by json and a quote, so quotes
  // and apostrophes need no C++ escape. JSON's own rules still hold inside: a double quote within
  // a text needs a backslash, and comments or trailing commas are not allowed. "title" and "body"
  // hold the Turkish text, the "_en" fields the English one, so a new entry needs both pairs. The
  // order comes from "version" and not from "date", which could not decide it: 0.1.13 to 0.1.16
  // and 1.0.0 all carry the same date.
  return R"json([
 {
  "version": "1.0.0",
  "date": "2026-11-20",
  "items": [
   {
    "title": "Anahtarlar Keychain'de",
    "body": "Telefonundaki eşleştirme anahtarları artık cihazın güvenli anahtar deposunda duruyor.",
    "title_en": "Keys in the Keychain",
    "body_en": "The pairing keys on your phone now live in the device's secure key store.",
    "icon": "lock"
   },
   {
    "title": "Ajanlar için daha sıkı sınırlar",
    "body": "Ajanların okuyup çalıştırabileceği şeyler daha dar sınırlarla denetleniyor.",
    "title_en": "Tighter limits for agents",
    "body_en": "What agents may read and run is checked against narrower limits.",
    "icon": "shield-check"
   },
   {
    "title": "Telefonun dışarıda kalmaz",
    "body": "Çok sayıda bağlantı olsa da eşleştirilmiş telefonun her zaman yer bulur.",
    "title_en": "Your phone is not crowded out",
    "body_en": "Even with many connections, your paired phone always gets a place.",
    "icon": "smartphone"
   },
   {
    "title": "Çevrimdışı bildirimi",
    "body": "Bilgisayar uzun süre ulaşılamazsa telefonun bunu sana bildirir.",
    "title_en": "Offline notice",
    "body_en": "Your phone tells you when the computer has been unreachable for a while.",
    "icon": "bell"
   }
  ]
 },
 {
  "version": "0.1.16",
  "date": "2026-11-20",
  "items": [
   {
    "title": "Güncelleme sonucu açılışta doğrulanıyor",
    "body": "Yeni sürüm açıldığında güncellemenin başarılı olup olmadığı kontrol edilip gösteriliyor.",
    "title_en": "Updates report the outcome after startup",
    "body_en": "When the new version starts, it checks and shows whether the update worked.",
    "icon": "refresh-cw"
   }
  ]
 },
 {
  "version": "0.1.15",
  "date": "2026-11-20",
  "items": [
   {
    "title": "Mac güncellemeleri daha dayanıklı",
    "body": "Yarıda kalan bir güncelleme artık bir sonraki denemede baştan alınıyor.",
    "title_en": "More resilient Mac updates",
    "body_en": "An update that stopped half way is now started afresh on the next try.",
    "icon": "refresh-cw"
   }
  ]
 },
 {
  "version": "0.1.14",
  "date": "2026-11-20",
  "items": [
   {
    "title": "Ortak Oturum’da birlikte izle",
    "body": "İki bilgisayar aynı ajan sohbetini birlikte izleyebiliyor.",
    "title_en": "Watch a chat together",
    "body_en": "Two computers can now follow the same agent chat together.",
    "icon": "message-square"
   }
  ]
 },
 {
  "version": "0.1.13",
  "date": "2026-11-20",
  "items": [
   {
    "title": "Daha güvenli bağlantılar",
    "body": "Telefon bağlantıları her açılışta daha sıkı kontrol ediliyor.",
    "title_en": "Safer connections",
    "body_en": "Phone connections are checked more strictly every time they open.",
    "icon": "shield-check"
   },
   {
    "title": "Bilgisayar araçları için izin",
    "body": "Bir ajan bir uygulamayı kullanmadan önce senden izin istiyor.",
    "title_en": "Computer tool permissions",
    "body_en": "An agent asks for your permission before it uses an app.",
    "icon": "monitor"
   },
   {
    "title": "Ajan modelleri kendini yeniler",
    "body": "Model listeleri arka planda kendiliğinden güncelleniyor.",
    "title_en": "Agent model lists refresh automatically",
    "body_en": "Model lists now update by themselves in the background.",
    "icon": "refresh-cw"
   }
  ]
 },
 {
  "version": "0.1.12",
  "date": "2026-11-19",
  "items": [
   {
    "title": "Telefondan güncelle",
    "body": "Yeni bir sürüm çıktığında güncellemeyi telefonundan başlatabilirsin.",
    "title_en": "Update from your phone",
    "body_en": "When a new version is out, you can start the update from your phone.",
    "icon": "refresh-cw"
   },
   {
    "title": "Çalışırken yazdıkların",
    "body": "Ajan çalışırken yazdığın mesajlar sıraya alınıp sonra gönderiliyor.",
    "title_en": "Messages while it works",
    "body_en": "Messages you write while an agent works are queued and sent afterwards.",
    "icon": "message-square"
   },
   {
    "title": "Claude'dan Codex'e geçiş",
    "body": "Bir sohbeti kaybetmeden başka bir ajana devredebilirsin.",
    "title_en": "Switch between agents",
    "body_en": "You can hand a chat over to another agent without losing it.",
    "icon": "git-compare"
   },
   {
    "title": "Yeni panel",
    "body": "Bilgisayardaki panel baştan tasarlandı ve daha hızlı.",
    "title_en": "A new panel",
    "body_en": "The panel on the computer was redesigned and is faster.",
    "icon": "monitor"
   },
   {
    "title": "Kilit ekranında tek kart",
    "body": "Bir ajanın durumu kilit ekranında tek bir kartta güncelleniyor.",
    "title_en": "One card on the lock screen",
    "body_en": "An agent's progress updates in one card on the lock screen.",
    "icon": "bell"
   }
  ]
 },
 {
  "version": "0.1.11",
  "date": "2026-11-19",
  "items": [
   {
    "title": "Telefonunun dilinde",
    "body": "Bildirimler telefonunun diliyle, Türkçe ya da İngilizce geliyor.",
    "title_en": "In your phone’s language",
    "body_en": "Notifications arrive in your phone's language, Turkish or English.",
    "icon": "bell"
   },
   {
    "title": "Aynı anda çalışan ajanlar",
    "body": "Birden fazla ajan aynı anda soru sorduğunda hepsi sırayla gösteriliyor.",
    "title_en": "Agents asking at once",
    "body_en": "When several agents ask at once, each question is shown in turn.",
    "icon": "list-ordered"
   },
   {
    "title": "Bildirimden yanıt",
    "body": "Bir soruyu doğrudan bildirimin üzerinden yanıtlayabilirsin.",
    "title_en": "Answers from notifications",
    "body_en": "You can answer a question straight from its notification.",
    "icon": "message-square"
   }
  ]
 },
 {
  "version": "0.1.10",
  "date": "2026-11-18",
  "items": [
   {
    "title": "Windows’ta temiz kurulum",
    "body": "Kurulum artık eski dosyaları geride bırakmıyor.",
    "title_en": "Windows setup",
    "body_en": "Setup no longer leaves old files behind.",
    "icon": "shield-check"
   },
   {
    "title": "Oturumlar kendi adlarıyla",
    "body": "İçe aktarılan oturumlar ilk adlarını koruyor.",
    "title_en": "Original session names",
    "body_en": "Imported sessions keep their original names.",
    "icon": "terminal"
   },
   {
    "title": "En yeni Claude Code",
    "body": "Claude Code'un yeni modelleri listede hemen görünüyor.",
    "title_en": "Newer Claude Code models",
    "body_en": "Claude Code's newest models show up in the list right away.",
    "icon": "refresh-cw"
   }
  ]
 },
 {
  "version": "0.1.9",
  "date": "2026-11-18",
  "items": [
   {
    "title": "Ekran sende kalıyor",
    "body": "Ajan bilgisayarı kullanırken ekranı sen de kullanmaya devam edebilirsin.",
    "title_en": "Background controls",
    "body_en": "You can keep using the screen while an agent works in the background.",
    "icon": "monitor"
   },
   {
    "title": "Aynı anda birden fazla ajan",
    "body": "Birkaç ajanı aynı anda ayrı projelerde çalıştırabilirsin.",
    "title_en": "Multiple agents at once",
    "body_en": "You can run several agents at once in separate projects.",
    "icon": "list-ordered"
   },
   {
    "title": "Codex ve VS Code oturumları",
    "body": "Codex ve VS Code'da başlattığın oturumlara buradan devam edebilirsin.",
    "title_en": "Codex and VS Code sessions",
    "body_en": "You can continue sessions you started in Codex and VS Code here.",
    "icon": "terminal"
   },
   {
    "title": "Tek tuşla güncelleme",
    "body": "Güncellemeyi panelden tek bir tuşla kurabilirsin.",
    "title_en": "One-click updates",
    "body_en": "You can install an update from the panel with one button.",
    "icon": "refresh-cw"
   }
  ]
 },
 {
  "version": "0.1.8",
  "date": "2026-11-18",
  "items": [
   {
    "title": "Chrome’da sayfaların içi",
    "body": "Ajanlar Chrome'daki sayfaların içeriğini okuyup kullanabiliyor.",
    "title_en": "Chrome page controls",
    "body_en": "Agents can read and use what is inside pages in Chrome.",
    "icon": "monitor"
   }
  ]
 },
 {
  "version": "0.1.7",
  "date": "2026-11-18",
  "items": [
   {
    "title": "Bağlantı kendini topluyor",
    "body": "Ağ değiştiğinde telefon bağlantısı kendiliğinden yeniden kuruluyor.",
    "title_en": "Automatic reconnection",
    "body_en": "When the network changes, the phone link reconnects by itself.",
    "icon": "wifi"
   },
   {
    "title": "Değişen her dosya",
    "body": "Her turda hangi dosyaların değiştiğini görebilirsin.",
    "title_en": "Changed files",
    "body_en": "You can see which files changed in each turn.",
    "icon": "git-compare"
   },
   {
    "title": "Mesajın sırasını bekliyor",
    "body": "Ajan meşgulken gönderdiğin mesaj sırasını bekliyor.",
    "title_en": "Queued messages",
    "body_en": "A message you send while the agent is busy waits for its turn.",
    "icon": "list-ordered"
   },
   {
    "title": "Daha hafif",
    "body": "Hizmet daha az bellek kullanıyor.",
    "title_en": "Lower memory use",
    "body_en": "The service uses less memory.",
    "icon": "memory-stick"
   },
   {
    "title": "Güncelleme bildirimi",
    "body": "Yeni bir sürüm çıktığında telefonuna haber geliyor.",
    "title_en": "Update notifications",
    "body_en": "Your phone hears about it when a new version is out.",
    "icon": "bell"
   }
  ]
 }
])json";
}

}  // namespace yw::daemon::release_notes
