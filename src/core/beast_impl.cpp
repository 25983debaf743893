// Beast's non-template code, compiled once (BOOST_BEAST_SEPARATE_COMPILATION, set by yw_core).
#include <boost/beast/src.hpp>
