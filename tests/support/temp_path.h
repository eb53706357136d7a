#pragma once

// A file name in the test's temporary folder that no other test program running at the same
// time uses (their process ids differ), in this checkout or another one on the same machine;
// and a file of a test's own that goes when the test leaves its scope.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace test_support {

inline std::string temp_path(std::string_view name) {
#ifdef _WIN32
    const int pid = ::_getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    return testing::TempDir() + std::to_string(pid) + "_" + std::string(name);
}

// A file at path (UTF-8), removed when this goes, also when a failed assertion ends the test
// early. Removed when this is made too: a file an earlier test program with the same process id
// left there is never read as this test's.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) { remove(); }
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    void remove() const {
        std::error_code ignored;  // there is none yet, or the test removed it itself
        std::filesystem::remove(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                                ignored);
    }

    std::string path_;
};

}  // namespace test_support
