# The window's Windows build: what DiscoveryTool.exe needs beside it at run time, in the layout Qt
# looks for (the plugins in folders next to the program: platforms\, styles\, imageformats\).
# Copied into <build>/bin (target windows-qt-runtime), so that the program and the window's tests
# run from there under Wine as from the zip and the installed folder, which take the same list.
#
# ODT_WINDOWS_RUNTIME: "FILE|PATH" pairs, FILE on this machine, PATH relative to the program's
# folder. Qt's DLLs and plugins (the cache's Qt), and the MinGW-w64 runtime that they and the
# window link (libstdc++, libgcc's unwinder, winpthread).
set(ODT_WINDOWS_RUNTIME)
foreach(module Core Gui Widgets)
    list(APPEND ODT_WINDOWS_RUNTIME "$<TARGET_FILE:Qt6::${module}>|Qt6${module}.dll")
endforeach()
# The plugins: the Windows platform (the real window), the offscreen one (tests), the Windows
# style, and the ICO reader (the window's icon comes from an ICO in memory).
foreach(entry
        QWindowsIntegrationPlugin|platforms QOffscreenIntegrationPlugin|platforms
        QWindowsVistaStylePlugin|styles QICOPlugin|imageformats)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 plugin)
    list(GET pair 1 folder)
    if(NOT TARGET Qt6::${plugin})
        message(FATAL_ERROR "Qt for Windows has no ${plugin} (${ODT_WINDOWS_QT_ROOT}): rebuild it")
    endif()
    list(APPEND ODT_WINDOWS_RUNTIME "$<TARGET_FILE:Qt6::${plugin}>|${folder}/$<TARGET_FILE_NAME:Qt6::${plugin}>")
endforeach()
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" ABSOLUTE)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "the MinGW-w64 runtime has no ${dll}")
    endif()
    list(APPEND ODT_WINDOWS_RUNTIME "${path}|${dll}")
endforeach()
# Qt's licence texts and where its source came from (scripts/build-windows-deps writes them).
set(ODT_WINDOWS_QT_LICENCES "${ODT_WINDOWS_QT_ROOT}/licenses")

# The tests also need QtTest.
set(odt_copies)
foreach(entry ${ODT_WINDOWS_RUNTIME} "$<TARGET_FILE:Qt6::Test>|Qt6Test.dll")
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(APPEND odt_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${from} ${CMAKE_BINARY_DIR}/bin/${to})
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/qt-runtime.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/platforms
            ${CMAKE_BINARY_DIR}/bin/styles ${CMAKE_BINARY_DIR}/bin/imageformats
    ${odt_copies}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/qt-runtime.stamp
    DEPENDS ${ODT_WINDOWS_QT_ROOT}/.complete
    COMMENT "Copying Qt's DLLs, its plugins and the MinGW-w64 runtime into ${CMAKE_BINARY_DIR}/bin")
add_custom_target(windows-qt-runtime ALL DEPENDS ${CMAKE_BINARY_DIR}/qt-runtime.stamp)
