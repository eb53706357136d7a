// Boost.JSON for the Windows build, whose dependency cache holds Boost's headers only: the
// library's sources, compiled once (cmake/windows.cmake links it as Boost::json).
#include <boost/json/src.hpp>
