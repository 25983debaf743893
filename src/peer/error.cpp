/*
 * Builds errors that wrap one another and renders such a chain as text in four forms: outermost
 * message only, messages joined on one line, a multi-line report with locations, and a nested
 * structural dump. The base class holds the optional cause and optional source location and does
 * the rendering by walking source(). Concrete types supply what it prints through message(),
 * format_message() and fields(), drawing names and texts from the kVariants tables. Factory
 * functions create an error for one kind and then fill in the values that kind needs. Whether
 * locations are recorded is a process-wide setting, read from the environment once.
 */
#include "peer/error.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace yw::peer {
namespace {

// Matching is exact and case-sensitive, so an unset variable, an empty value, "0" or "true" leaves
// capture off. Either variable alone is enough to turn it on.
bool read_capture_setting() {
  auto is = [](const char* name, std::string_view a, std::string_view b) {
    const char* v = std::getenv(name);
    return v != nullptr && (std::string_view(v) == a || std::string_view(v) == b);
  };
  // The helper takes two accepted values; the second variable has just one, so it is passed twice.
  return is("YW_BACKTRACE", "1", "full") || is("YW_ERROR_LOCATION", "1", "1");
}

// The leading space belongs to the suffix, so callers can append it directly to a message: with a
// location it reads like " (a.cpp:12:5)", and without one the result is empty and the message
// stays unchanged.
std::string location_suffix(const StackError& e) {
  const auto& m = e.meta();
  return m ? fmt::format(" ({}:{}:{})", m->file, m->line, m->column) : std::string();
}

// The first error of the chain that is not transparent.
const StackError* shown(const StackError* e) {
  while (e->transparent() && e->source() != nullptr) e = e->source();
  // Stops at the last error even when that one is transparent, so the result is never null for a
  // non-null argument and callers can dereference it unchecked.
  return e;
}

// Escapes just the double quote and the backslash: a"b becomes "a\"b". Other characters, line
// breaks included, are copied as they are, so a multi-line text stays multi-line inside the
// quotes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Unlike location_suffix, this prints a missing location explicitly as None, which keeps the meta
// entry present in each structural dump that uses it. The doubled braces are how fmt writes
// literal ones.
std::string meta_debug(const std::optional<Location>& meta) {
  if (!meta) return "None";
  return fmt::format("Some(Location {{ file: {}, line: {}, column: {} }})", debug_quoted(meta->file),
                     meta->line, meta->column);
}

}  // namespace

bool location_capture_on() {
  // The result is kept for the life of the process, so changing the environment after the first
  // error has been built has no effect.
  static const bool on = read_capture_setting();  // a one-time guarded initialisation
  return on;
}

std::optional<Location> capture_location(std::source_location where) {
  // With capture off, errors carry no location at all, and the renderers then omit it or print
  // None.
  if (!location_capture_on()) return std::nullopt;
  return Location{where.file_name(), where.line(), where.column()};
}

// The location is decided here, at construction, and the renderers just read it. An empty cause is
// allowed and marks the end of the chain.
StackError::StackError(Cause source, std::source_location where)
    : source_(std::move(source)), meta_(capture_location(where)) {}

// Transparent wrappers are stepped over, so the text comes from the first error that has something
// of its own to say.
std::string StackError::to_string() const { return shown(this)->message(); }

// Joins the visible messages from outermost to innermost: errors A, B and C, with B transparent,
// give "A: C". Locations are left out.
std::string StackError::alternate() const {
  const StackError* first = shown(this);
  std::string out = first->message();
  // Starts one step past the first shown error, because its message is already in the output.
  for (const StackError* c = first->source(); c != nullptr; c = c->source()) {
    if (!c->transparent()) out += ": " + c->message();
  }
  return out;
}

// Prints the first shown error on its own line, then one indented line for each visible cause,
// each followed by its location if it has one. A chain of A caused by B gives "A", "Caused by:"
// and "    B" on three lines.
std::string StackError::debug() const {
  const StackError* first = shown(this);
  std::string out = first->message() + location_suffix(*first);
  bool header = false;
  for (const StackError* c = first->source(); c != nullptr; c = c->source()) {
    if (c->transparent()) continue;
    // The header is written when the first visible cause turns up, not before the loop, so an
    // error whose causes are all transparent or absent does not end in a bare "Caused by:".
    if (!header) out += "\nCaused by:";
    header = true;
    out += "\n    " + c->message() + location_suffix(*c);
  }
  return out;
}

// Dumps the structure rather than the messages, so transparent layers are kept here. An error
// named Timeout with the field timeout set to 10s, no cause and no location gives "Timeout {
// timeout: 10s, meta: None }".
std::string StackError::alternate_debug() const {
  // Types without variants have an empty variant name and are shown by their type name instead.
  std::string out(variant_name().empty() ? type_name() : variant_name());
  out += " { ";
  for (const auto& [name, value] : fields()) out += fmt::format("{}: {}, ", name, value);
  // Recurses down the chain, so the output nests one level per cause. The trailing comma is right
  // because meta always follows.
  if (source_) out += "source: " + source_->alternate_debug() + ", ";
  out += "meta: " + meta_debug(meta_) + " }";
  return out;
}

// Passes an empty cause to the base, so this error is always the innermost one of its chain. The
// kind is free text used for display.
ExternalError::ExternalError(std::string kind, std::string message, std::source_location where)
    : StackError({}, where), kind_(std::move(kind)), message_(std::move(message)) {}

ExternalError ExternalError::io(std::string message, std::source_location where) {
  return ExternalError("Io", std::move(message), where);
}

ExternalError ExternalError::http(std::string message, std::source_location where) {
  return ExternalError("Http", std::move(message), where);
}

// Replaces the base layout with a compact form such as Io("disk full"). The location is not part
// of it; AnyError adds its own when it wraps such an error.
std::string ExternalError::alternate_debug() const { return kind_ + "(" + debug_quoted(message_) + ")"; }

AnyError::AnyError(Cause stack_error) : AnyError(std::move(stack_error), false, std::source_location::current()) {}

// The flag records whether the held error came in through from_std, and the structural dump picks
// its layout by it.
AnyError::AnyError(Cause held, bool is_std, std::source_location where)
    : StackError(std::move(held), where), is_std_(is_std) {}

AnyError AnyError::from_std(std::string kind, std::string message, std::source_location where) {
  // The same location goes to both the inner error and the wrapper, so a report shows the caller's
  // position whichever of the two layers it prints.
  return AnyError(cause(ExternalError(std::move(kind), std::move(message), where)), true, where);
}

// Has no text of its own and forwards to the held error. The source is dereferenced unchecked, so
// an AnyError must always be built around a non-null cause.
std::string AnyError::message() const { return source()->to_string(); }

std::string AnyError::alternate_debug() const {
  if (!is_std_) return "Stack(" + source()->alternate_debug() + ")";
  // The inner ExternalError prints no location, so the wrapper's is added here: Std(Io("disk
  // full"), None) when capture is off. The Stack form needs no such addition, since the base dump
  // already prints meta.
  return "Std(" + source()->alternate_debug() + ", " + meta_debug(meta()) + ")";
}

const VariantText EndpointBindError::kVariants[] = {
    {"Sockets", "Failed to bind sockets"},
    {"CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
    {"CreateNetmonMonitor", "Failed to create netmon monitor"},
    {"InvalidTransportConfig", "Invalid transport configuration"},
    {"InvalidCaRootConfig", "Invalid CA root configuration"},
    {"AddressLookup", "Failed to create an address lookup service"},
    {"InvalidCryptoProvider", "The TLS crypto provider is missing or incompatible with the peer stack"},
    {"TlsConfigError", "Error constructing TLS configuration"},
};
const VariantText TlsConfigBuildError::kVariants[] = {
    {"CryptoProviderIncompatible",
     "The configured crypto provider is incompatible with the peer stack and QUIC encryption"},
    {"CryptoProviderNoInitialCipherSuite",
     "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is "
     "required for QUIC initial packets."},
};
const VariantText ConnectError::kVariants[] = {{"Connect", ""}, {"Connecting", ""}, {"Connection", ""}};
const VariantText ConnectWithOptionsError::kVariants[] = {
    {"SelfConnect", "Connecting to ourself is not supported"},
    {"NoAddress", "No addressing information available"},
    {"Quic", "Unable to connect to remote"},
    {"InternalConsistencyError", "Internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
    {"EndpointClosed", "Endpoint is closed"},
    {"InvalidAlpn", "Invalid ALPN"},
};
const VariantText ConnectingError::kVariants[] = {
    {"ConnectionError", ""},
    {"HandshakeFailure", "Failure finalizing the handshake"},
    {"InternalConsistencyError", "internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
};
const VariantText AuthenticationError::kVariants[] = {{"RemoteId", ""}, {"NoAlpn", "no ALPN provided"}};
const VariantText AcceptError::kVariants[] = {
    {"Connecting", ""}, {"Connection", ""}, {"MissingRemoteEndpointId", ""},
    {"NotAllowed", "Not allowed."}, {"User", ""},
};
const VariantText AlpnError::kVariants[] = {
    {"ConnectionError", ""},
    {"Unavailable", "No ALPN available"},
    {"UnknownHandshake", "Unknown handshake type"},
};
// The placeholder is filled with the provenance by format_message. These texts are parsed at run
// time, so the compiler does not check them: a text that asks for more arguments than
// format_message passes makes fmt throw format_error.
const VariantText AddressLookupBuilderError::kVariants[] = {
    {"User", "Service '{}' error"}, {"EndpointClosed", ""}};
const VariantText AddressLookupError::kVariants[] = {
    {"NoServiceConfigured", "No address lookup configured"},
    {"NoResults", "All address lookup services failed or produced no results"},
};
const VariantText SignedRecordError::kVariants[] = {
    {"PublicKey", "Invalid public key"},
    {"Verify", "Packet failed to verify"},
    {"InvalidRelayUrl", "Invalid relay URL"},
    {"HttpSend", "Error sending http request"},
    {"HttpRequest", "Error resolving http request"},
    {"HttpPayload", "Http payload error"},
    {"Encoding", "EncodingError"},
};
// The two placeholders of NoAddrFound take the URL and then the address type, in the order
// format_message passes them.
const VariantText GetRelayAddrError::kVariants[] = {
    {"InvalidHostname", "No valid hostname in the relay URL"},
    {"NoAddrFound", "No suitable relay address found for {} ({})"},
    {"DnsLookup", "DNS lookup failed"},
    {"UnsupportedRelay", "Relay is not suitable"},
    {"UnsupportedHttps", "HTTPS probes are not implemented"},
    {"MissingPort", "No port available for this protocol"},
};
const VariantText QadProbeError::kVariants[] = {
    {"GetRelayAddr", "Failed to resolve relay address"},
    {"MissingHost", "Missing host in relay URL"},
    {"Quic", "QUIC connection failed"},
    {"ReceiverDropped", "Receiver dropped"},
};
const VariantText MeasureHttpsLatencyError::kVariants[] = {
    {"InvalidUrl", ""},
    {"DnsLookup", ""},
    {"CreateHttpClient", "Creating HTTP client failed"},
    {"HttpRequest", "HTTP request failed"},
    {"InvalidResponse", "Error response from server {}: {}"},
};
const VariantText CaptivePortalError::kVariants[] = {
    {"DnsLookup", ""},
    {"CreateHttpClient", "Creating HTTP client failed"},
    {"HttpRequest", "HTTP request failed"},
};
const VariantText ProbeError::kVariants[] = {
    {"ClientGone", "Client is gone"},
    {"NotUseful", "Probe is no longer useful"},
    {"Https", "Failed to run HTTPS probe"},
};
const VariantText ProbeSetError::kVariants[] = {
    {"ProbeFailure", "Probe failed"},
    {"AllProbesFailed", "All probes failed"},
    {"Cancelled", "Probe cancelled"},
    {"Timeout", "Probe timed out"},
};
// The placeholder receives a value that already includes its unit, such as "10s".
const VariantText RelayDialError::kVariants[] = {
    {"Connect", "unable to connect"},
    {"Timeout", "timeout (>{}) trying to establish a connection"},
};

std::string StaggeredError::message() const {
  std::string out = "no calls succeeded: [";
  for (const auto& e : errors_) out += e.to_string();
  return out + "]";
}

// Lists each collected error by its structural dump, separated by commas; with no errors the field
// reads "[]".
std::vector<std::pair<std::string_view, std::string>> StaggeredError::fields() const {
  std::string list = "[";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    list += (i ? ", " : "") + errors_[i].alternate_debug();
  }
  return {{"errors", list + "]"}};
}

AddressLookupBuilderError AddressLookupBuilderError::user(std::string_view provenance, AnyError source,
                                                          std::source_location where) {
  return AddressLookupBuilderError(Kind::kUser, provenance, cause(std::move(source)), where);
}

AddressLookupBuilderError AddressLookupBuilderError::endpoint_closed(Closed source, std::source_location where) {
  return AddressLookupBuilderError(Kind::kEndpointClosed, {}, cause(std::move(source)), where);
}

std::string AddressLookupBuilderError::format_message(std::string fixed) const {
  // No check of the kind is needed: fmt ignores surplus arguments, so a text without a placeholder
  // comes out unchanged.
  return fmt::format(fmt::runtime(fixed), provenance_);
}

std::vector<std::pair<std::string_view, std::string>> AddressLookupBuilderError::fields() const {
  // Provenance has meaning for the user kind alone; endpoint_closed passes an empty one, which is
  // kept out of the dump.
  if (kind() != Kind::kUser) return {};
  return {{"provenance", debug_quoted(provenance_)}};
}

AddressLookupFailure::AddressLookupFailure(std::string_view provenance, AnyError source,
                                           std::source_location where)
    : StackError(cause(std::move(source)), where), provenance_(provenance) {}

std::string AddressLookupFailure::message() const { return fmt::format("Service '{}' failed", provenance_); }

std::vector<std::pair<std::string_view, std::string>> AddressLookupFailure::fields() const {
  return {{"provenance", debug_quoted(provenance_)}};
}

AddressLookupError AddressLookupError::no_service_configured(std::source_location where) {
  return AddressLookupError(Kind::kNoServiceConfigured, {}, where);
}

AddressLookupError AddressLookupError::no_results(std::vector<AddressLookupFailure> errors,
                                                  std::source_location where) {
  return AddressLookupError(Kind::kNoResults, std::move(errors), where);
}

std::string AddressLookupError::format_message(std::string fixed) const {
  // Each failure gets its own indented line. The one-line form is used so that a failure's whole
  // cause chain stays on that line. With an empty list the fixed text is returned as it is.
  for (const auto& e : errors_) fixed += "\n    " + e.alternate();
  return fixed;
}

std::vector<std::pair<std::string_view, std::string>> AddressLookupError::fields() const {
  // Tests the kind rather than the list, so a no-results error without any failures still shows
  // "errors: []".
  if (kind() != Kind::kNoResults) return {};
  std::string list = "[";
  for (std::size_t i = 0; i < errors_.size(); ++i) list += (i ? ", " : "") + errors_[i].alternate_debug();
  return {{"errors", list + "]"}};
}

SignedRecordError SignedRecordError::invalid_relay_url(std::string url, std::source_location where) {
  // The value is set after construction because it belongs to this kind alone; fields() checks the
  // kind before reading it. The fixed message has no placeholder, so the URL shows up through
  // fields().
  SignedRecordError e(Kind::kInvalidRelayUrl, {}, where);
  e.url_ = std::move(url);
  return e;
}

SignedRecordError SignedRecordError::http_request(std::uint16_t status, std::source_location where) {
  SignedRecordError e(Kind::kHttpRequest, {}, where);
  e.status_ = status;
  return e;
}

std::vector<std::pair<std::string_view, std::string>> SignedRecordError::fields() const {
  if (kind() == Kind::kInvalidRelayUrl) return {{"url", debug_quoted(url_)}};
  if (kind() == Kind::kHttpRequest) return {{"status", std::to_string(status_)}};
  return {};
}

// Sets both values that format_message and fields() read for this kind. A new way of creating this
// kind must set them too, or the message will have gaps.
GetRelayAddrError GetRelayAddrError::no_addr_found(std::string url, std::string_view addr_type,
                                                   std::source_location where) {
  GetRelayAddrError e(Kind::kNoAddrFound, {}, where);
  e.url_ = std::move(url);
  e.addr_type_ = addr_type;
  return e;
}

std::string GetRelayAddrError::format_message(std::string fixed) const {
  // The other kinds have plain texts and return early. For the URL "r1" and the type "A" the
  // result is "No suitable relay address found for r1 (A)".
  if (kind() != Kind::kNoAddrFound) return fixed;
  return fmt::format(fmt::runtime(fixed), url_, addr_type_);
}

std::vector<std::pair<std::string_view, std::string>> GetRelayAddrError::fields() const {
  if (kind() != Kind::kNoAddrFound) return {};
  return {{"url", debug_quoted(url_)}, {"addr_type", debug_quoted(addr_type_)}};
}

MeasureHttpsLatencyError MeasureHttpsLatencyError::invalid_response(std::uint16_t status,
                                                                    std::source_location where) {
  MeasureHttpsLatencyError e(Kind::kInvalidResponse, {}, where);
  e.status_ = status;
  return e;
}

// Fills the first placeholder with code and phrase and the second with the phrase as an optional
// value. Status 404 gives: Error response from server 404 Not Found: Some("Not Found"). Status 599
// is not in the table and gives: Error response from server 599 <unknown status code>: None.
std::string MeasureHttpsLatencyError::format_message(std::string fixed) const {
  if (kind() != Kind::kInvalidResponse) return fixed;
  auto reason = http_reason_phrase(status_);
  return fmt::format(fmt::runtime(fixed),
                     fmt::format("{} {}", status_, reason.empty() ? "<unknown status code>" : reason),
                     reason.empty() ? std::string("None") : "Some(" + debug_quoted(reason) + ")");
}

std::vector<std::pair<std::string_view, std::string>> MeasureHttpsLatencyError::fields() const {
  if (kind() != Kind::kInvalidResponse) return {};
  // Just the number is listed, since the phrase can be derived from it.
  return {{"status", std::to_string(status_)}};
}

RelayDialError RelayDialError::timeout(std::chrono::seconds limit, std::source_location where) {
  RelayDialError e(Kind::kTimeout, {}, where);
  e.timeout_ = limit;
  return e;
}

std::string RelayDialError::format_message(std::string fixed) const {
  if (kind() != Kind::kTimeout) return fixed;
  // The limit is held in whole seconds, so 10 seconds reads "timeout (>10s) trying to establish a
  // connection".
  return fmt::format(fmt::runtime(fixed), std::to_string(timeout_.count()) + "s");
}

std::vector<std::pair<std::string_view, std::string>> RelayDialError::fields() const {
  if (kind() != Kind::kTimeout) return {};
  // Printed without quotes, as a duration and not as a string.
  return {{"timeout", std::to_string(timeout_.count()) + "s"}};
}

// An empty result means the code is not listed, and callers must test for that before printing.
// The returned views refer to string literals, so they stay valid for the whole run.
std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace yw::peer
