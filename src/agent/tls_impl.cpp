// Asio's TLS streams and Beast's non-template code, compiled once here: the whole build
// defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so the
// WebSocket sources (and the test agent's TLS server) only see declarations.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
