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
