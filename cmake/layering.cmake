# The window never sees Asio, Beast or OpenSSL. Their headers live in the system include
# directory, which every target sees whatever it links, so the window's targets search first an
# include directory of the build's own in which each of those headers is an #error.
set(ODT_FORBIDDEN_HEADERS ${CMAKE_BINARY_DIR}/forbidden-headers)
if(NOT EXISTS ${ODT_FORBIDDEN_HEADERS}/.complete)
    set(roots)
    foreach(dir ${Boost_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR})
        file(GLOB_RECURSE found RELATIVE ${dir}
            ${dir}/boost/asio.hpp ${dir}/boost/asio/* ${dir}/boost/beast.hpp ${dir}/boost/beast/*
            ${dir}/openssl/*)
        foreach(header ${found})
            file(WRITE ${ODT_FORBIDDEN_HEADERS}/${header}
                "#error \"<${header}> belongs to the engine: the window never includes it\"\n")
        endforeach()
    endforeach()
    file(WRITE ${ODT_FORBIDDEN_HEADERS}/.complete "")
endif()

function(odt_window_target target)
    target_include_directories(${target} BEFORE PRIVATE ${ODT_FORBIDDEN_HEADERS})
endfunction()

# Every arrow between the folders is a link between their targets, and the build holds to it: a
# folder's headers are reachable only through an include root of its own, which a target sees
# when it is that folder's library or links it (PUBLIC for what its own headers include, PRIVATE
# for what only its sources do). The source root itself is on no include path, so an include
# against the arrows (iprule including "scan/scan.h") fails to build: no such file.
#
# A root is a directory of the build, <build>/include/<folder>, holding one symbolic link,
# <folder> -> the source folder: the code keeps spelling a header from the source root
# ("probe/probe.h"), an edit in the source folder is what the compiler reads (nothing is copied,
# so nothing can go stale), and the root holds that folder and no other.
set(ODT_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

function(odt_include_root target folder)
    set(root ${ODT_INCLUDE_ROOTS}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    # Made once: CMake replaces an existing link by removing it first, so remaking it at every
    # configure would leave a moment without it for a compiler of another build of this tree.
    set(link_target "")
    if(IS_SYMLINK ${root}/${folder})
        file(READ_SYMLINK ${root}/${folder} link_target)
    endif()
    if(NOT link_target STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()
