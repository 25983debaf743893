/*
 * Reads and writes a LoadAverage as a bare JSON array of three numbers, refusing another type or a
 * shorter array.
 */
#include "protocol/system_snapshot.hpp"

namespace yw::json {

bool Kind<protocol::LoadAverage>::read(Input& in, protocol::LoadAverage& out) {
  constexpr std::string_view kExpected = "a tuple of size 3";
  if (in.peek() != Input::Next::kArray) return in.invalid_type(kExpected);
  Input::Cursor c;
  if (!in.begin_array(c)) return false;
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    Input::Step step = in.next_element(c);
    if (step == Input::Step::kError) return false;
    // Here i counts the numbers already read, so [1,2] gives "invalid length 2".
    if (step == Input::Step::kEnd) {
      return in.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected));
    }
    if (!Kind<double>::read(in, out.values[i])) {
      // Puts the failing element's index in the error's path.
      in.add_path(i);
      return false;
    }
  }
  return in.finish_array(c);
}

void Kind<protocol::LoadAverage>::write(Output& out, const protocol::LoadAverage& v) {
  out.begin_array();
  for (double load : v.values) out.f64(load);
  out.end_array();
}

}  // namespace yw::json
