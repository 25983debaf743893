/*
 * Builds the port mapper by passing the executor to the portmap client factory.
 */
#include "peer/portmap/mapper.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace yw::peer {

std::shared_ptr<PortMapper> make_port_mapper(boost::asio::any_io_executor executor) {
  return portmap::make_client(std::move(executor));
}

}  // namespace yw::peer
