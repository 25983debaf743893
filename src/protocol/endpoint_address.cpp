/*
 * Reads and writes a TransportAddress as an object whose single key names the kind held by its
 * variant. Both directions share one table of key texts; CustomAddr content goes through its own
 * described form, the other two are plain strings.
 */
#include "protocol/endpoint_address.hpp"

#include <array>

namespace yw::json {

namespace {

// Must keep the order of the variant in TransportAddress, because write picks the key by index: an
// Ip has index 1 and gets "Ip".
constexpr std::array<std::string_view, 3> kKinds = {"Relay", "Ip", "Custom"};

}  // namespace

// Read only so that the written form is checked against a reader; the service never reads it.
bool Kind<protocol::TransportAddress>::read(Input& in, protocol::TransportAddress& out) {
  using T = protocol::TransportAddress;
  if (in.peek() != Input::Next::kObject) return in.invalid_type("enum TransportAddress");
  Input::Cursor c;
  if (!in.begin_object(c)) return false;
  std::string_view key;
  Input::Step step = in.next_member(c, key);
  if (step == Input::Step::kError) return false;
  if (step == Input::Step::kEnd) return in.fail("invalid value: map, expected map with a single key");
  std::string kind(key);
  bool ok = false;
  if (kind == kKinds[0]) {
    // The alternative is emplaced before its text is read, so a failed read still leaves out
    // changed.
    ok = in.read_string(out.addr.emplace<T::Relay>().url, "a string");
  } else if (kind == kKinds[1]) {
    ok = in.read_string(out.addr.emplace<T::Ip>().addr, "a string");
  } else if (kind == kKinds[2]) {
    ok = Kind<protocol::CustomAddr>::read(in, out.addr.emplace<protocol::CustomAddr>());
  } else {
    return in.fail_at_key(unknown_variant(kind, kKinds));
  }
  if (!ok) {
    in.add_path(kind);
    return false;
  }
  // Asking once more proves the object ends here; {"Relay":"a","Ip":"b"} fails at the second key.
  step = in.next_member(c, key);
  if (step == Input::Step::kError) return false;
  if (step == Input::Step::kItem) return in.fail_at_key("invalid value: map, expected map with a single key");
  return true;
}

void Kind<protocol::TransportAddress>::write(Output& out, const protocol::TransportAddress& v) {
  using T = protocol::TransportAddress;
  out.begin_object();
  out.key(kKinds[v.addr.index()]);
  if (const auto* relay = std::get_if<T::Relay>(&v.addr)) {
    out.string(relay->url);
  } else if (const auto* ip = std::get_if<T::Ip>(&v.addr)) {
    out.string(ip->addr);
  } else {
    Kind<protocol::CustomAddr>::write(out, std::get<protocol::CustomAddr>(v.addr));
  }
  out.end_object();
}

}  // namespace yw::json
