# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, which gives
# std::thread and std::mutex). Used by scripts/build-windows and scripts/windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)
set(CMAKE_AR ${mingw_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_host}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw-w64 sysroot and the dependency prefix only, never the host.
# SKELDA_WINDOWS_DEPS names the prefix that scripts/windows-deps fills.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_host} ${SKELDA_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKELDA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the game supports.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# localtime_r and gmtime_r (standard C since C23), which mingw-w64 gives on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# No DLLs beside the executable: the C and C++ runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine (ctest, and anything else CMake runs for the target system).
find_program(SKELDA_WINE wine64 PATHS /usr/lib/wine NO_CACHE)
if(SKELDA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SKELDA_WINE})
endif()
