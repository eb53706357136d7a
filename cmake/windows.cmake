# The Windows build (preset windows, cmake/mingw-w64.cmake). Its programs and tests run under
# Wine (scripts/wine-run) in a prefix of the build's own, made by the build (target wine-prefix,
# once; 10 to 20 s) rather than by the first test, whose listing (gtest_discover_tests) it would
# otherwise hold up.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "a Windows build needs the toolchain cmake/mingw-w64.cmake (preset windows)")
endif()
set(ODT_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run)
set(ODT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
add_custom_command(OUTPUT ${ODT_WINE_PREFIX}/.complete
    COMMAND ${ODT_WINE_RUN} --prefix ${ODT_WINE_PREFIX} --init
    COMMENT "Making the Wine prefix ${ODT_WINE_PREFIX}")
add_custom_target(wine-prefix ALL DEPENDS ${ODT_WINE_PREFIX}/.complete)

if(ODT_GUI AND NOT ODT_WINDOWS_HAVE_QT)
    message(FATAL_ERROR "the window needs Qt for Windows, which the cache ${ODT_WINDOWS_CACHE} "
        "lacks: make windows-deps builds it (scripts/build-windows-deps qt)")
endif()

# Programs link the C and C++ runtimes statically unless they use Qt, whose DLLs use the runtime's
# DLLs (odt_windows_shared_runtime marks them, at the end of the top-level CMakeLists.txt).
add_link_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:ODT_SHARED_RUNTIME>>>:-static>)
# Marks every program and DLL below DIR that links Qt (directly or through the window's library).
function(odt_windows_shared_runtime dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY")
            continue()
        endif()
        get_target_property(libs ${target} LINK_LIBRARIES)
        if(libs MATCHES "Qt6::|discovery::ui")
            set_property(TARGET ${target} PROPERTY ODT_SHARED_RUNTIME ON)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        odt_windows_shared_runtime(${sub})
    endforeach()
endfunction()
if(ODT_BENCH)
    message(FATAL_ERROR "the benchmarks run on Linux only: ODT_BENCH must be OFF (preset windows)")
endif()

# The cache holds Boost's headers alone (FindBoost's Boost::headers, no BoostConfig.cmake); the
# top-level CMakeLists.txt compiles Boost.JSON from them, as on Linux.
find_package(Boost 1.81 REQUIRED)
