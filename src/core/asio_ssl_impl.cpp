// Asio's TLS code, apart from the rest of Asio so only programs that use TLS link it.
#include <boost/asio/ssl/impl/src.hpp>
