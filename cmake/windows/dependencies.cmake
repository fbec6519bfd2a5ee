# The libraries of the Windows build, as the same targets the Linux build gets from find_package.
# OpenSSL, libcurl, RE2, libzip and GoogleTest come from the prefix that scripts/windows-deps
# fills (SKELDA_WINDOWS_DEPS); zlib from Debian's mingw-w64 package; the header-only libraries
# (Boost, fmt, nlohmann) from Debian's own headers, which do not depend on the target.
# docs/windows.md gives the reasons.
if(NOT SKELDA_WINDOWS_DEPS)
  message(FATAL_ERROR "SKELDA_WINDOWS_DEPS must name the prefix scripts/windows-deps built; use scripts/build-windows")
endif()

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${SKELDA_WINDOWS_DEPS})
find_package(OpenSSL REQUIRED)
# A static OpenSSL needs the system libraries it calls.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
find_package(libzip CONFIG REQUIRED)
target_compile_definitions(libzip::zip INTERFACE ZIP_STATIC)
set(LIBZIP_LIBRARY libzip::zip)

# Debian's header-only libraries, reached through links in the build folder so that no other
# host header is on the include path.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(library boost fmt nlohmann)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing; run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()

# Boost headers are used by many components (as /usr/include gives them on Linux), so they are on
# every target's path; fmt is used header-only everywhere so that no two modes mix.
include_directories(SYSTEM ${host_headers})
add_compile_definitions(FMT_HEADER_ONLY BOOST_ALL_NO_LIB)
# Asio on Windows: sockets and the extension functions (AcceptEx, ConnectEx).
link_libraries(ws2_32 mswsock)
add_library(fmt::fmt INTERFACE IMPORTED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

add_library(skelda_boost_url STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/boost_url.cpp)
target_compile_definitions(skelda_boost_url PUBLIC BOOST_URL_STATIC_LINK PRIVATE BOOST_URL_SOURCE)
add_library(Boost::url ALIAS skelda_boost_url)
