/*
 * Finds a UPnP gateway's description URL in a search answer and turns it into a UDP port mapping.
 * The answer's location is accepted only when its host is the gateway's own address. The mapping
 * call then reads the description behind it, applies the same host check to the control URL found
 * there, asks for the external address and adds the mapping. It returns the service it used with
 * the mapping, because a later deletion needs that service and the external port. Nothing is kept
 * here between calls.
 */
#include "peer/portmap/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cctype>

namespace yw::peer::portmap::upnp {

namespace {

constexpr std::string_view kIgdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int kOnlyPermanentLeases = 725;

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so a char above 0x7f has to pass through
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The carriage return is cut only at the back: lines are split at the newline, so a CRLF ending
// leaves it as the last character.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string command_error(std::string_view what, int code) {
  const char* name = strupnperror(code);
  return std::string(what) + " failed: " + (name ? name : "error") + " (" + std::to_string(code) + ")";
}

}  // namespace

std::string search_request() {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
         std::string(kIgdType) + "\r\n\r\n";
}

std::optional<std::string> answer_location(std::string_view answer, const netmon::IpAddr& gateway) {
  auto end = answer.find('\n');
  // Without a newline there is no complete status line, and the answer is refused.
  if (end == std::string_view::npos) return std::nullopt;
  auto status = trim(answer.substr(0, end));
  if (!status.starts_with("HTTP/1.1 200") && !status.starts_with("HTTP/1.0 200")) return std::nullopt;
  for (auto rest = answer.substr(end + 1); !rest.empty();) {
    auto next = rest.find('\n');
    auto line = trim(rest.substr(0, next));
    // A last line without a newline still counts: substr(0, npos) took all of it, and the empty
    // rest ends the loop.
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals(trim(line.substr(0, colon)), "location")) continue;
    auto url = trim(line.substr(colon + 1));
    // The first location header decides. When it names another host the whole answer is refused,
    // and later headers are not tried.
    if (!url_names_host(url, gateway)) return std::nullopt;
    return std::string(url);
  }
  return std::nullopt;
}

bool url_names_host(std::string_view url, const netmon::IpAddr& host) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return false;
  auto rest = url.substr(kScheme.size());
  auto stop = rest.find_first_of(":/?#");
  auto name = rest.substr(0, stop);
  auto ip = netmon::IpAddr::parse(name);
  return ip && *ip == host;
}

std::expected<Mapping, std::string> add_mapping(const std::string& location, const netmon::IpAddr& gateway,
                                                const netmon::IpAddr& client, std::uint16_t internal_port,
                                                std::uint16_t external_port, std::uint32_t lease) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  // Only the result 1 goes on. The structs start zeroed, so the URLs can be freed on the failure
  // path too.
  if (UPNP_GetIGDFromUrl(location.c_str(), &urls, &data, lan, sizeof lan) != 1) {
    FreeUPNPUrls(&urls);
    return std::unexpected("no internet gateway device at " + location);
  }
  Mapping m;
  // The control URL is copied into a string here because FreeUPNPUrls releases the original just
  // below.
  m.service.control_url = urls.controlURL ? urls.controlURL : "";
  m.service.service_type = data.first.servicetype;
  FreeUPNPUrls(&urls);
  // The description may point anywhere; only the gateway itself is asked.
  if (!url_names_host(m.service.control_url, gateway)) return std::unexpected("control URL is not on the gateway");
  if (m.service.service_type.empty()) return std::unexpected("no WAN connection service");

  char external_ip[40] = {};
  if (int r = UPNP_GetExternalIPAddress(m.service.control_url.c_str(), m.service.service_type.c_str(), external_ip); r != 0)
    return std::unexpected(command_error("GetExternalIPAddress", r));
  auto ip = netmon::IpAddr::parse(external_ip);
  if (!ip || !ip->is_v4() || *ip == netmon::IpAddr::v4(0, 0, 0, 0))
    return std::unexpected("the gateway has no usable external address");

  auto ext = std::to_string(external_port), in = std::to_string(internal_port), who = client.to_string();
  // Both tries share this call and differ only in the duration, sent as decimal text. The null
  // remote host leaves the mapping open to every sender.
  auto add = [&](std::uint32_t duration) {
    auto text = std::to_string(duration);
    return UPNP_AddPortMapping(m.service.control_url.c_str(), m.service.service_type.c_str(), ext.c_str(), in.c_str(),
                               who.c_str(), "yarro-wells", "UDP", nullptr, text.c_str());
  };
  int r = add(lease);
  m.lease = lease;
  // A gateway that takes only permanent mappings gets a second try with duration 0. Asked for 7200
  // and refused with 725, the result carries lease 0, so the caller sees what was granted and not
  // what it asked for.
  if (r == kOnlyPermanentLeases) {
    r = add(0);
    m.lease = 0;
  }
  if (r != 0) return std::unexpected(command_error("AddPortMapping", r));
  m.external = netmon::SocketAddr{*ip, external_port, 0, 0};
  return m;
}

std::expected<void, std::string> delete_mapping(const Service& service, std::uint16_t external_port) {
  auto ext = std::to_string(external_port);
  if (int r = UPNP_DeletePortMapping(service.control_url.c_str(), service.service_type.c_str(), ext.c_str(), "UDP", nullptr);
      r != 0)
    return std::unexpected(command_error("DeletePortMapping", r));
  return {};
}

}  // namespace yw::peer::portmap::upnp
