// Asio's non-template code, compiled once here instead of inline in every file that uses Asio
// (BOOST_ASIO_SEPARATE_COMPILATION, set by yw_core for everything that links it).
#include <boost/asio/impl/src.hpp>
