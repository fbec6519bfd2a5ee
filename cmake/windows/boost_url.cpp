// Boost.URL compiled from its own sources for the Windows build (Debian ships
// the library for the build machine only).
#include <boost/url/src.hpp>
