// mapper.hpp: the port-mapping client of the path layer. One task of its own maps the
// socket's UDP port on the default gateway, trying PCP, then NAT-PMP, then UPnP IGD; renews
// the mapping at half its lifetime and deletes it at close. Its callers only queue requests.
#pragma once

#include <chrono>
#include <memory>

#include "core/asio_fwd.hpp"
#include "peer/paths/actor.hpp"

namespace yw::peer::portmap {

struct Options {
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  std::chrono::seconds lifetime{7200};  // asked for; the gateway may grant less
  std::chrono::milliseconds udp_limit{1500};     // one PCP or NAT-PMP exchange
  std::chrono::milliseconds search_limit{1500};  // the wait for the gateway's UPnP answer
  std::chrono::milliseconds upnp_limit{8000};    // the UPnP calls of one mapping
  std::chrono::milliseconds close_limit{4000};   // deleting the mapping at close
};

std::shared_ptr<PortMapper> make_client(boost::asio::any_io_executor executor, Options options = {});

}  // namespace yw::peer::portmap
