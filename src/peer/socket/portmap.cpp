/*
 * Supplies a port mapper factory that ignores its executor and returns null.
 */
#include "peer/socket/actor.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace yw::peer {

std::shared_ptr<PortMapper> make_port_mapper(boost::asio::any_io_executor) { return nullptr; }

}  // namespace yw::peer
