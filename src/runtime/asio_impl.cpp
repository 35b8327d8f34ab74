// Asio's non-template code (the scheduler, the reactor, error categories, ...), compiled once
// here, as the library ostrel_asio, instead of in every file that includes an Asio header:
// the whole build defines BOOST_ASIO_SEPARATE_COMPILATION, so those files only see
// declarations. Asio's TLS streams and Beast are compiled once in agent/tls_impl.cpp.
#include <boost/asio/impl/src.hpp>
