# Project-wide compiler settings, applied through one interface target.
add_library(odt_options INTERFACE)
add_library(discovery::options ALIAS odt_options)

target_compile_options(odt_options INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local>)
# Asio allocates its operations and coroutine frames with aligned_alloc by default, whose failure
# no new-handler sees; through operator new, a run's memory guard (scan::guard_memory) gives them
# its reserve like every other allocation. Every target includes Asio the same way.
target_compile_definitions(odt_options INTERFACE
    BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN)
# GCC 12 takes the frames of some coroutines, which Asio's frame type allocates with ::operator
# new and frees with ::operator delete, for a mismatch of the two (a false warning, seen at -O1,
# in the asio-connect and windows presets, since Asio allocates through operator new).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(odt_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(ODT_WERROR)
    target_compile_options(odt_options INTERFACE -Werror)
endif()

if(ODT_SANITIZE STREQUAL "address")
    set(odt_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Asio's coroutine frames call through function pointers of another type.
        list(APPEND odt_san -fno-sanitize=function)
    endif()
elseif(ODT_SANITIZE STREQUAL "thread")
    # g++ warns that it cannot instrument atomic_thread_fence, which Asio uses; not a fault here.
    set(odt_san -fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
elseif(NOT ODT_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ODT_SANITIZE must be address, thread or empty")
endif()
if(odt_san)
    target_compile_options(odt_options INTERFACE ${odt_san})
    target_link_options(odt_options INTERFACE ${odt_san})
endif()

if(ODT_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "the fuzz targets need clang (use the fuzz preset)")
    endif()
    target_compile_options(odt_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
    target_link_options(odt_options INTERFACE -fsanitize=address,undefined)
endif()

# Adds every folder below the current one that has a CMakeLists.txt, leaving out the window's
# folders when the window is not built, and folders named windows (Windows builds only) elsewhere.
function(odt_add_subfolders)
    file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(dir ${dirs})
        get_filename_component(name ${dir} NAME)
        if(NOT ODT_GUI AND name IN_LIST ODT_GUI_DIRS)
            continue()
        endif()
        if(name STREQUAL "windows" AND NOT WIN32)
            continue()
        endif()
        if(EXISTS ${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)
