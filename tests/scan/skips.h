#pragma once

// Why a test under a limit of its own cannot run in this build, or nullptr where it can. A test
// begins with `if (const char* why = scan_test::cannot_test(scan_test::Under::...))
// GTEST_SKIP() << why;` and keeps its body, which sets the limit through POSIX, behind
// `#ifndef _WIN32`.

namespace scan_test {

enum class Under {
    descriptor_limit,     // a lowered open-file limit (setrlimit, prlimit --nofile)
    address_space_limit,  // a limit on address space (prlimit --as)
    failed_allocation,    // an allocation larger than any machine has, answered by bad_alloc
};

inline const char* cannot_test(Under under) {
    switch (under) {
        case Under::descriptor_limit:
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer build checks virtual calls with UBSan's vptr check, which makes a
            // pipe for every new type it sees: with no descriptor free, it takes sound calls for
            // bad ones and aborts. The limits are tested in the ordinary builds.
            return "UBSan's vptr check needs free descriptors";
#elif defined(_WIN32)
            return "Windows has no open-file limit to lower (setrlimit, prlimit)";
#else
            return nullptr;
#endif
        case Under::address_space_limit:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            return "the sanitizers reserve terabytes of address space: no limit on it can hold";
#elif defined(_WIN32)
            return "Windows has no limit on address space to set (prlimit --as)";
#else
            return nullptr;
#endif
        case Under::failed_allocation:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            return "the sanitizers' allocators end the program at an allocation too big";
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace scan_test
