// Boost.JSON's sources, compiled once into the build's own library (linked as Boost::json; see
// the top-level CMakeLists.txt), so that no program needs the compiled libboost_json.
#include <boost/json/src.hpp>
