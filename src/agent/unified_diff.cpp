#include "agent/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/json_helpers.hpp"

namespace yw::agent {
namespace {

constexpr std::ptrdiff_t kContext = 3;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Marks the lines of `a` that are removed and the lines of `b` that are added, by Myers'
// linear-space algorithm. Lines are compared by number: equal lines got equal numbers.
class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& removed,
         std::vector<char>& added)
      : a_(a), b_(b), removed_(removed), added_(added) {}

  void run() { compare(0, static_cast<std::ptrdiff_t>(a_.size()), 0, static_cast<std::ptrdiff_t>(b_.size())); }

 private:
  struct Snake {
    std::ptrdiff_t x, y, u, v;
  };

  void compare(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      for (std::ptrdiff_t j = b0; j < b1; ++j) added_[j] = 1;
      return;
    }
    if (b0 == b1) {
      for (std::ptrdiff_t i = a0; i < a1; ++i) removed_[i] = 1;
      return;
    }
    const Snake s = middle_snake(a0, a1, b0, b1);
    compare(a0, s.x, b0, s.y);
    compare(s.u, a1, s.v, b1);
  }

  // The middle snake of the shortest edit script between a[a0, a1) and b[b0, b1), in
  // absolute line numbers: the forward search meets the search run from the ends.
  Snake middle_snake(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1) {
    const std::ptrdiff_t n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d + 1;
    forward_.assign(static_cast<std::size_t>(2 * max_d + 3), 0);
    backward_.assign(static_cast<std::size_t>(2 * max_d + 3), 0);
    auto vf = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return forward_[static_cast<std::size_t>(k + offset)]; };
    auto vb = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return backward_[static_cast<std::size_t>(k + offset)]; };
    for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t x0 = x, y0 = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf(k) = x;
        const std::ptrdiff_t kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && vf(k) + vb(kb) >= n)
          return Snake{a0 + x0, b0 + y0, a0 + x, b0 + y};
      }
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t x0 = x, y0 = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb(k) = x;
        const std::ptrdiff_t kf = delta - k;
        if (!odd && kf >= -d && kf <= d && vb(k) + vf(kf) >= n)
          return Snake{a0 + (n - x), b0 + (m - y), a0 + (n - x0), b0 + (m - y0)};
      }
    }
    // Unreachable: the two searches always meet by max_d.
    return Snake{a0, b0, a1, b1};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char>& removed_;
  std::vector<char>& added_;
  std::vector<std::ptrdiff_t> forward_, backward_;
};

// Slides each run of changed lines along equal neighbouring lines so that it joins a
// neighbouring run, or else lines up with a change in the other text. `changed` and `other`
// carry one unchanged sentinel at each end (index 0 and size - 1), so line i is at i + 1.
void shift_runs(std::vector<char>& changed_padded, const std::vector<char>& other_padded,
                const std::vector<int>& lines) {
  char* changed = changed_padded.data() + 1;
  const char* other = other_padded.data() + 1;
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(lines.size());
  std::ptrdiff_t i = 0, j = 0;
  for (;;) {
    while (i < end && !changed[i]) {
      while (other[j++]) {
      }
      ++i;
    }
    if (i == end) break;
    std::ptrdiff_t start = i;
    while (changed[++i]) {
    }
    while (other[j]) ++j;
    std::ptrdiff_t run, corresponding;
    do {
      run = i - start;
      while (start > 0 && lines[start - 1] == lines[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1]) --start;
        while (other[--j]) {
        }
      }
      corresponding = other[j - 1] ? i : end;
      while (i != end && lines[start] == lines[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i]) ++i;
        while (other[++j]) corresponding = i;
      }
    } while (run != i - start);
    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other[--j]) {
      }
    }
  }
}

enum class Op : char { kEqual = ' ', kRemove = '-', kAdd = '+' };
struct Step {
  Op op;
  std::ptrdiff_t old_line, new_line;  // the line's index in its text; both for kEqual
};

void append_range(std::string& out, std::ptrdiff_t first, std::ptrdiff_t count) {
  if (count == 1) {
    out += std::to_string(first + 1);
    return;
  }
  // An empty range names the line before it.
  out += std::to_string(count == 0 ? first : first + 1);
  out += ',';
  out += std::to_string(count);
}

}  // namespace

std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = split_lines(old_text), b = split_lines(new_text);
  std::unordered_map<std::string_view, int> numbers;
  auto number = [&](std::string_view line) {
    return numbers.emplace(line, static_cast<int>(numbers.size())).first->second;
  };
  std::vector<int> an, bn;
  an.reserve(a.size());
  bn.reserve(b.size());
  for (auto line : a) an.push_back(number(line));
  for (auto line : b) bn.push_back(number(line));

  std::vector<char> removed(a.size() + 2, 0), added(b.size() + 2, 0);
  {
    // A line missing from the other text is never part of a common subsequence: it is marked
    // at once and left out of the search, which keeps wholly rewritten files cheap.
    std::vector<char> in_a(numbers.size(), 0), in_b(numbers.size(), 0);
    for (int n : an) in_a[static_cast<std::size_t>(n)] = 1;
    for (int n : bn) in_b[static_cast<std::size_t>(n)] = 1;
    std::vector<int> a_kept, b_kept;
    std::vector<std::size_t> a_at, b_at;
    for (std::size_t i = 0; i < an.size(); ++i) {
      if (in_b[static_cast<std::size_t>(an[i])]) {
        a_kept.push_back(an[i]);
        a_at.push_back(i);
      } else {
        removed[i + 1] = 1;
      }
    }
    for (std::size_t j = 0; j < bn.size(); ++j) {
      if (in_a[static_cast<std::size_t>(bn[j])]) {
        b_kept.push_back(bn[j]);
        b_at.push_back(j);
      } else {
        added[j + 1] = 1;
      }
    }
    std::vector<char> removed_marks(a_kept.size(), 0), added_marks(b_kept.size(), 0);
    Differ(a_kept, b_kept, removed_marks, added_marks).run();
    for (std::size_t k = 0; k < a_kept.size(); ++k) removed[a_at[k] + 1] = removed_marks[k];
    for (std::size_t k = 0; k < b_kept.size(); ++k) added[b_at[k] + 1] = added_marks[k];
  }
  shift_runs(removed, added, an);
  shift_runs(added, removed, bn);

  std::vector<Step> steps;
  steps.reserve(a.size() + b.size());
  std::ptrdiff_t i = 0, j = 0;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
  while (i < n || j < m) {
    if (i < n && removed[i + 1]) {
      steps.push_back({Op::kRemove, i++, j});
    } else if (j < m && added[j + 1]) {
      steps.push_back({Op::kAdd, i, j++});
    } else {
      steps.push_back({Op::kEqual, i++, j++});
    }
  }

  std::string out;
  const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(steps.size());
  std::ptrdiff_t s = 0;
  while (s < total) {
    while (s < total && steps[s].op == Op::kEqual) ++s;
    if (s == total) break;
    // [first, last) holds the hunk's changes; it grows while the next change lies within
    // two contexts of equal lines.
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, s - kContext);
    std::ptrdiff_t last = s;
    for (;;) {
      while (last < total && steps[last].op != Op::kEqual) ++last;
      std::ptrdiff_t next = last;
      while (next < total && steps[next].op == Op::kEqual) ++next;
      if (next < total && next - last <= 2 * kContext) {
        last = next;
        continue;
      }
      break;
    }
    const std::ptrdiff_t stop = std::min(total, last + kContext);
    if (out.empty()) {
      out += "--- a/";
      out += path;
      out += "\n+++ b/";
      out += path;
      out += '\n';
    }
    std::ptrdiff_t old_count = 0, new_count = 0;
    for (std::ptrdiff_t k = first; k < stop; ++k) {
      if (steps[k].op != Op::kAdd) ++old_count;
      if (steps[k].op != Op::kRemove) ++new_count;
    }
    out += "@@ -";
    append_range(out, steps[first].old_line, old_count);
    out += " +";
    append_range(out, steps[first].new_line, new_count);
    out += " @@\n";
    for (std::ptrdiff_t k = first; k < stop; ++k) {
      const Step& step = steps[k];
      const std::string_view line = step.op == Op::kAdd ? b[step.new_line] : a[step.old_line];
      out += static_cast<char>(step.op);
      out += line;
      if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
    }
    s = stop;
  }
  return cut_tool_text(out);
}

}  // namespace yw::agent
