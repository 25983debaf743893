/*
 * Turns the first frame's payload into a validated hello, and turns an endpoint's address into its
 * wire form. Reading goes in three steps: the payload must begin as an object, the record reader
 * fills loosely typed fields, and from_fields then checks those fields in a fixed order. Protocol,
 * platform and code stay raw JSON until that last step, so a value of the wrong kind gets the
 * hello's own refusal text instead of a parser message.
 */
#include "p2p/hello.hpp"

#include <charconv>
#include <string_view>

#include "json/record.hpp"
#include "peer/endpoint_address.hpp"

namespace yw::p2p {

namespace {

// Digits only: a fraction, an exponent, a sign, a string or null is no protocol number.
std::optional<std::uint32_t> protocol_number(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  for (char c : raw)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // 4294967295 fits and passes; 4294967296 overflows 32 bits and is refused instead of wrapping to
  // 0.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

// A raw value that is a JSON string, decoded; none for any other kind.
std::optional<std::string> raw_string(const json::RawJson& raw) {
  // The first character decides the kind: a JSON string begins with a quote, a number, boolean,
  // array or object does not.
  if (raw.text.empty() || raw.text.front() != '"') return std::nullopt;
  auto decoded = json::from_text<std::string>(raw.text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Result<Hello> Hello::from_fields(const protocol::HelloFields& fields) {
  // The order of the checks decides which refusal the phone sees. The protocol comes before the
  // type, so a hello with both wrong reports the protocol.
  auto protocol = protocol_number(fields.protocol.text);
  if (!protocol) return fail("invalid protocol");
  // A connect hello returns before platform and code are looked at, so odd values there do not
  // matter.
  if (fields.type == "connect")
    return Hello{Connect{fields.device_name, *protocol, fields.proof.value_or(false)}};
  if (fields.type != "pair") return fail("unknown hello type");
  if (!fields.platform) return fail("missing platform");
  auto platform = raw_string(*fields.platform);
  if (!platform) return fail("invalid platform");
  if (!fields.code) return fail("missing code");
  auto code = raw_string(*fields.code);
  if (!code) return fail("invalid code");
  return Hello{Pair{fields.device_name, std::move(*platform), std::move(*code), *protocol,
                    fields.confirm.value_or(false), fields.proof.value_or(false)}};
}

bool Hello::proof() const {
  // Needs a `proof` member in every form; one added without it will not compile.
  return std::visit([](const auto& f) { return f.proof; }, form);
}

Result<Hello> read_hello(std::span<const std::uint8_t> payload) {
  std::size_t i = 0;
  while (i < payload.size() && is_blank(payload[i])) ++i;
  // The record reader also takes the array form; a hello is an object only.
  if (i == payload.size() || payload[i] != '{') return fail("expected a hello object");
  // Leading blanks were only looked past, so the parser gets the whole payload and its error
  // columns count from the first byte.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto fields = json::from_text<protocol::HelloFields>(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return Hello::from_fields(*fields);
}

protocol::EndpointAddress wire_address(const peer::EndpointAddress& address) {
  protocol::EndpointAddress out{.id = address.id.to_string(), .addrs = {}};
  for (const auto& transport : address.addrs) {
    protocol::TransportAddress wire;
    if (const auto* relay = std::get_if<peer::RelayUrl>(&transport)) wire.addr = protocol::RelayAddr{relay->str()};
    else if (const auto* ip = std::get_if<netmon::SocketAddr>(&transport)) wire.addr = protocol::IpAddr{ip->to_string()};
    else {
      // Whatever is neither a relay nor a socket address must be a custom one; a further kind of
      // transport would make this throw.
      const auto& custom = std::get<peer::CustomAddr>(transport);
      wire.addr = protocol::CustomAddr{custom.id, custom.data};
    }
    out.addrs.push_back(std::move(wire));
  }
  return out;
}

}  // namespace yw::p2p
