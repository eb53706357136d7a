// Compiled with a window target's include directories by the layering tests: it must not build.
#include <boost/asio/io_context.hpp>
