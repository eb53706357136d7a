# Debian's hardening flags for builds that are run or shipped (the release preset; the package
# build gets the same flags from dpkg-buildflags through debhelper, see debian/rules).
#
# The programs parse network input, so they are built the way Debian builds such programs:
# -fstack-protector-strong, -D_FORTIFY_SOURCE=2, -Wformat -Werror=format-security, a read-only
# relocation table bound at start (-z relro -z now), position-independent executables and stack
# clash protection. The
# flags come from dpkg-buildflags with every hardening feature on, so they follow what Debian
# chooses for this release; the build type keeps choosing optimisation and debug information
# (dpkg-buildflags' -g and -O2 are left out).
option(ODT_DPKG_BUILDFLAGS "Add Debian's hardening flags (dpkg-buildflags, hardening=+all)" OFF)
if(NOT ODT_DPKG_BUILDFLAGS)
    return()
endif()
if(NOT ODT_SANITIZE STREQUAL "" OR ODT_FUZZ)
    message(FATAL_ERROR "ODT_DPKG_BUILDFLAGS is for release builds, not sanitizer or fuzz builds")
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ODT_DPKG_BUILDFLAGS needs dpkg-buildflags (package dpkg-dev)")
endif()

set(odt_buildflags)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run from the source tree, so that -ffile-prefix-map maps it to "." as in a package build.
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags
        OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9a-z]*|-O[0-9sgz]?)$")
    set(odt_${kind} ${flags})
endforeach()

# Every hardening flag that a check below looks for must have come through; a dpkg-buildflags
# that drops one would otherwise give a silently weaker build.
foreach(flag -fstack-protector-strong -Werror=format-security)
    if(NOT flag IN_LIST odt_CXXFLAGS)
        message(FATAL_ERROR "dpkg-buildflags gave no ${flag}: ${odt_CXXFLAGS}")
    endif()
endforeach()
if(NOT "-D_FORTIFY_SOURCE=2" IN_LIST odt_CPPFLAGS AND NOT "-D_FORTIFY_SOURCE=3" IN_LIST odt_CPPFLAGS)
    message(FATAL_ERROR "dpkg-buildflags gave no -D_FORTIFY_SOURCE: ${odt_CPPFLAGS}")
endif()
if(NOT "-Wl,-z,now" IN_LIST odt_LDFLAGS OR NOT "-Wl,-z,relro" IN_LIST odt_LDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags gave no relro and now: ${odt_LDFLAGS}")
endif()

# Debian 12's dpkg-buildflags leaves out stack clash protection, which later releases add. (Not
# -fcf-protection: Debian 12's C start files carry no CET marking, so no program linked here can
# be marked, and hardening-check's control-flow test fails for every program of the release.)
if(NOT "-fstack-clash-protection" IN_LIST odt_CXXFLAGS)
    list(APPEND odt_CXXFLAGS -fstack-clash-protection)
endif()

list(JOIN odt_CPPFLAGS " " cppflags)
list(JOIN odt_CXXFLAGS " " cxxflags)
list(JOIN odt_LDFLAGS " " ldflags)
# Directory-wide, like the CXXFLAGS and LDFLAGS of a package build, so that no target escapes.
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ldflags}")

# Position-independent executables, said explicitly rather than left to the compiler's default.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

message(STATUS "Hardening flags (dpkg-buildflags): ${cppflags} ${cxxflags} ${ldflags} (PIE)")
