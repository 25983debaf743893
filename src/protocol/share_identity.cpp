/*
 * Reads and writes a sharing key as a JSON array of numbers.
 */
#include "protocol/share_identity.hpp"

namespace yw::json {

namespace {
constexpr std::string_view kKeyExpected = "an array of length 32";
}

bool Kind<protocol::ShareKey>::read(Input& in, protocol::ShareKey& out) {
  if (in.peek() != Input::Next::kArray) return in.invalid_type(kKeyExpected);
  Input::Cursor c;
  if (!in.begin_array(c)) return false;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    Input::Step step = in.next_element(c);
    if (step == Input::Step::kError) return false;
    // The count read so far is the length: an array of 31 fails here with i = 31.
    if (step == Input::Step::kEnd) {
      return in.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kKeyExpected));
    }
    if (!Kind<std::uint8_t>::read(in, out.bytes[i])) {
      // Makes the error path end in the index, as in host.31.
      in.add_path(i);
      return false;
    }
  }
  // Refuses a 33rd element, which the loop leaves unread.
  return in.finish_array(c);
}

void Kind<protocol::ShareKey>::write(Output& out, const protocol::ShareKey& key) {
  out.begin_array();
  for (std::uint8_t b : key.bytes) out.u64(b);
  out.end_array();
}

}  // namespace yw::json
