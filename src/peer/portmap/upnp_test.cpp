/*
 * Checks which search answers yield a location, from well-formed ones to foreign hosts, wrong
 * statuses and missing headers.
 */
#include "peer/portmap/upnp.hpp"

#include <gtest/gtest.h>

namespace yw::peer::portmap::upnp {
namespace {

TEST(SearchAnswer, TheLocationCountsOnlyWhenItNamesTheGateway) {
  auto gateway = *netmon::IpAddr::parse("10.99.0.1");
  // Builds a 200 answer with the location after another header, so the search has to walk past a
  // line that does not match.
  auto ok = [](std::string location) {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + location + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"the gateway's", ok("http://10.99.0.1:5000/rootDesc.xml"), "http://10.99.0.1:5000/rootDesc.xml"},
      {"without a port", ok("http://10.99.0.1/d.xml"), "http://10.99.0.1/d.xml"},
      {"header name in any case", "HTTP/1.1 200 OK\r\nLocation:   http://10.99.0.1:80/x\r\n\r\n", "http://10.99.0.1:80/x"},
      {"another host", ok("http://10.99.0.5:5000/rootDesc.xml"), std::nullopt},
      {"a name starting like the gateway", ok("http://10.99.0.1.example:80/x"), std::nullopt},
      {"with user info", ok("http://10.99.0.1@10.99.0.5/x"), std::nullopt},
      {"not http", ok("file:///etc/passwd"), std::nullopt},
      {"not a 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.99.0.1/x\r\n\r\n", std::nullopt},
      {"a search, not an answer", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.99.0.1/x\r\n\r\n", std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_location(c.answer, gateway), c.location);
  }
}

}  // namespace
}  // namespace yw::peer::portmap::upnp
