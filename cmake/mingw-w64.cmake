# Cross build for 64-bit Windows with Debian's MinGW-w64 (GCC 12, POSIX threads), its tests run
# under Wine. The libraries come from the Windows dependency cache that scripts/build-windows-deps
# fills (make windows-deps): ODT_WINDOWS_CACHE, from the cache variable, else the environment,
# else /var/cache/orvenna-windows. Only the cache's folders are searched for libraries, headers and
# packages: nothing of /usr/include or /usr/lib reaches a Windows build.
#
# Programs without Qt are linked statically (-static, cmake/windows.cmake): libstdc++, libgcc and
# winpthread are part of the .exe, so that neither Wine nor a Windows machine has to find
# libstdc++-6.dll, libgcc_s_seh-1.dll and libwinpthread-1.dll, and orvenna-discover.exe is one
# file. The window and its tests link Qt's DLLs, which use those runtime DLLs: they use them too
# (one C++ runtime in the process). Windows 10 is the oldest Windows they run on
# (_WIN32_WINNT 0x0A00, which Asio reads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ODT_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ODT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ODT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ODT_MINGW_HOST}-windres)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# The cache and the folders of its parts (written by scripts/build-windows-deps).
if(NOT ODT_WINDOWS_CACHE)
    if(DEFINED ENV{ODT_WINDOWS_CACHE} AND NOT "$ENV{ODT_WINDOWS_CACHE}" STREQUAL "")
        set(ODT_WINDOWS_CACHE "$ENV{ODT_WINDOWS_CACHE}")
    else()
        set(ODT_WINDOWS_CACHE /var/cache/orvenna-windows)
    endif()
endif()
set(ODT_WINDOWS_CACHE "${ODT_WINDOWS_CACHE}" CACHE PATH "The Windows dependency cache (scripts/build-windows-deps)")
# try_compile projects read this file again: they get the cache folder through the environment.
set(ENV{ODT_WINDOWS_CACHE} "${ODT_WINDOWS_CACHE}")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
    OUTPUT_VARIABLE odt_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" odt_gcc_major "${odt_gcc_version}")
set(odt_settings "${ODT_WINDOWS_CACHE}/mingw64-gcc${odt_gcc_major}.cmake")
if(NOT EXISTS "${odt_settings}")
    message(FATAL_ERROR "no Windows dependency cache at ${ODT_WINDOWS_CACHE} (${odt_settings} is "
        "missing): run make windows-deps, or set ODT_WINDOWS_CACHE to the cache it filled")
endif()
include("${odt_settings}")
# Qt is built only for the window (make windows-deps builds it; the engine and the command line
# build without it).
set(ODT_WINDOWS_HAVE_QT OFF)
if(ODT_WINDOWS_QT_ROOT AND EXISTS "${ODT_WINDOWS_QT_ROOT}/.complete")
    set(ODT_WINDOWS_HAVE_QT ON)
else()
    list(REMOVE_ITEM ODT_WINDOWS_ROOTS "${ODT_WINDOWS_QT_ROOT}")
endif()
foreach(root ${ODT_WINDOWS_ROOTS})
    if(NOT EXISTS "${root}/.complete")
        message(FATAL_ERROR "the Windows dependency cache has no ${root}: run make windows-deps")
    endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH ${ODT_WINDOWS_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# FindOpenSSL: the static libraries, and Windows' crypt32 and ws2_32 that they need.
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${ODT_WINDOWS_OPENSSL_ROOT}")
# FindBoost: the headers of the cache (no BoostConfig.cmake there, no compiled Boost library).
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_ROOT "${ODT_WINDOWS_BOOST_ROOT}")
# Qt for Windows runs its build tools (moc, rcc, uic) from Debian's Qt of the same version.
if(ODT_WINDOWS_HAVE_QT)
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# The tests (ctest, gtest_discover_tests) run under Wine through scripts/wine-run, in a Wine
# prefix of the build's own (cmake/windows.cmake). GoogleTest programs are listed when ctest
# starts rather than after every link (both work under Wine), so that linking runs nothing under
# Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
get_filename_component(odt_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${odt_source_dir}/scripts/wine-run;--prefix;${CMAKE_BINARY_DIR}/wine")
