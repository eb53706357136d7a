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
