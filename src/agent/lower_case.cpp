/*
 * Lower-cases through ICU into a buffer guessed slightly larger than the input, and runs once more
 * at the exact size if the guess was too small.
 */
#include "agent/lower_case.hpp"

#include <unicode/ucasemap.h>

#include <memory>

namespace yw::agent {

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  // The second pass has the size the first one asked for.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when handed a failed status, so the overflow of the first pass must be
    // cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed: twenty two-byte letters growing to three bytes need
      // 60, but the first buffer holds 40 + 16 = 56.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace yw::agent
