#include "daemon/agents/services.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace yw::daemon::agents {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A text of `head` followed by pages that cannot be read: whatever reads past the head faults.
class GuardedText {
 public:
  GuardedText(std::string_view head, std::size_t tail_pages) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    head_pages_ = (head.size() + page - 1) / page;
    size_ = (head_pages_ + tail_pages) * page;
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<char*>(mapped);
    // The head ends where the guard begins.
    start_ = base_ + head_pages_ * page - head.size();
    std::memcpy(start_, head.data(), head.size());
    std::memset(base_ + head_pages_ * page, 'x', tail_pages * page);
    if (::mprotect(base_ + head_pages_ * page, tail_pages * page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    text_ = std::string_view(start_, head.size() + tail_pages * page);
  }
  ~GuardedText() { ::munmap(base_, size_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  std::string_view text() const { return text_; }

 private:
  char* base_ = nullptr;
  char* start_ = nullptr;
  std::size_t head_pages_ = 0, size_ = 0;
  std::string_view text_;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Preview, CollapsesWhiteSpaceAndCutsAt160Characters) {
  const std::string words_160 = std::string(79, 'a') + " \n\t " + std::string(80, 'b');
  const std::string shown_160 = std::string(79, 'a') + " " + std::string(80, 'b');
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  const Case cases[] = {
      {"runs of white space", "  one \n\n two\tthree  ", "one two three"},
      {"160 characters", words_160, shown_160},
      {"160 characters and trailing space", words_160 + " \n ", shown_160},
      {"a 161st character", words_160 + "c", shown_160 + std::string(kEllipsis)},
      {"a word after 160", words_160 + "  c", shown_160 + std::string(kEllipsis)},
      {"characters, not bytes", repeat("\xC3\xA7", 161), repeat("\xC3\xA7", 160) + std::string(kEllipsis)},
      {"invalid UTF-8 reads as U+FFFD", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_text(c.text), c.want);
  }
}

// A message of megabytes is read only as far as its preview shows: the pages behind the first
// few hundred characters cannot even be read.
TEST(Preview, ReadsALongMessageOnlyAsFarAsItShows) {
  std::string head;
  while (head.size() < 4000) head += "word \n ";
  const GuardedText message(head, 2048);  // 8 MiB that fault when read
  std::string want;
  while (want.size() < 160) want += "word ";
  want.resize(160);
  EXPECT_EQ(preview_text(message.text()), want + std::string(kEllipsis));
}

}  // namespace
}  // namespace yw::daemon::agents
