// The worker's report of a failed job and its error code: an allocation that failed is told apart
// as "out_of_memory" whether it comes from the C++ library or from libtorch's CPU allocator (whose
// text carries its native stack frames), and no other failure gets a code.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if LUMAGEN_WITH_ZIMAGE
#include <ATen/ATen.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>
#endif

#include "LocalWorker/worker/error_kind.h"

namespace lumagen::testing {
namespace {
namespace error_mapping_tests {

// The text libtorch 1.13's CPU allocator fails with, as lumagen reported it before.
const std::string allocatorText =
    "[enforce fail at alloc_cpu.cpp:75] err == 0. DefaultCPUAllocator: can't allocate memory: you tried to allocate "
    "67108864 bytes. Error code 12 (Cannot allocate memory)\n"
    "frame #0: <unknown function> + 0x4c062 (0x7f7e5eda7062 in /lib/x86_64-linux-gnu/libc10.so)\n"
    "frame #1: c10::alloc_cpu(unsigned long) + 0x5e (0x7f7e5eda1a3e in /lib/x86_64-linux-gnu/libc10.so)\n";

char* volatile keptAllocation = nullptr;

std::optional<std::string> codeOf(const std::function<void()>& failing) {
    try {
        failing();
    } catch (const std::exception& error) {
        return errorCode(error);
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

TEST(ErrorMapping, AllocationFailuresAreOutOfMemoryAndNothingElseIs) {
    struct Case {
        const char* name;
        std::function<void()> failing;
        std::optional<std::string> code;
    };
    const std::optional<std::string> oom = std::string("out_of_memory");
    const std::vector<Case> cases = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, oom},
        {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, oom},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's allocator ends the process instead of failing.
        {"a real new beyond the address space",
         [] {
             volatile std::size_t count = std::size_t{1} << 62;
             // Kept where the compiler cannot see it unused, so the allocation is made.
             keptAllocation = new char[count];
         },
         oom},
#endif
        {"the allocator's text with its frames", [] { throw std::runtime_error(allocatorText); }, oom},
        {"older allocator text", [] { throw std::runtime_error("DefaultCPUAllocator: not enough memory: you tried"); }, oom},
        {"a weights error", [] { throw std::runtime_error("vae: missing tensor decoder.conv_in.weight"); }, std::nullopt},
        {"a file error naming memory",
         [] { throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "output.png"); },
         std::nullopt},
        {"an invalid argument", [] { throw std::invalid_argument("steps"); }, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf(c.failing), c.code) << c.name;
}

TEST(ErrorMapping, TheReportKeepsTheWholeText) {
    const std::runtime_error error(allocatorText);
    EXPECT_EQ(errorReport(error), "runtime_error: " + allocatorText);
    EXPECT_EQ(errorReport(std::bad_alloc()), "bad_alloc: std::bad_alloc");
}

#if LUMAGEN_WITH_ZIMAGE
TEST(ErrorMapping, LibtorchsOwnFailuresAreToldApart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process instead of failing an allocation";
#endif
    // libtorch's CPU allocator refusing a buffer larger than the address space: a c10::Error.
    try {
        auto buffer = c10::GetDefaultCPUAllocator()->allocate(std::size_t{1} << 50);
        ADD_FAILURE() << "the allocation succeeded";
    } catch (const c10::Error& error) {
        EXPECT_EQ(errorCode(error), std::optional<std::string>("out_of_memory")) << error.what();
        EXPECT_EQ(errorKindName(error), "Error");
    }
    // A tensor of that size, the way a pipeline meets it.
    EXPECT_EQ(codeOf([] { (void)at::empty({std::int64_t{1} << 48}, at::kFloat); }),
              std::optional<std::string>("out_of_memory"));
    // A refused shape is a c10::Error too, with libtorch's frames, and no memory failure.
    EXPECT_EQ(codeOf([] { (void)at::ones({2}).view({3}); }), std::nullopt);
}
#endif

}  // namespace error_mapping_tests
}  // namespace
}  // namespace lumagen::testing
