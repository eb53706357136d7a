// GoogleTest and gmock built for Windows, run under Wine through ctest: the parts of the C++
// runtime that static linking (libstdc++, libgcc's unwinder, winpthread) must keep working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(WindowsRuntime, AnExceptionThrownOnAThreadIsCaughtThere) {
    std::string caught;
    std::thread worker([&caught] {
        try {
            throw std::runtime_error("from the worker");
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(caught, "from the worker");
}

TEST(WindowsRuntime, GmockMatchersWork) {
    const std::vector<std::string> words{"probe", "scan"};
    EXPECT_THAT(words, testing::ElementsAre("probe", testing::StartsWith("sc")));
}

}  // namespace
