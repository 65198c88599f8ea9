#pragma once

// Real mounts that a test makes inside its own temporary folder: a tmpfs (another volume) or a bind
// mount of a folder (a mount on the same file system). Mounting needs privileges: where it is not
// allowed, make() gives the reason and the test skips with it. A mount is detached lazily (as a
// user's drive can go away while files on it are open) when it is unmounted or destroyed.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vardel::testing {

class TestMount {
public:
    static std::optional<TestMount> tmpfs(const std::filesystem::path& target, std::string& reason) {
        std::filesystem::create_directories(target);
        if (::mount("vardel-test", target.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
            reason = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
            return std::nullopt;
        }
        return TestMount(target);
    }
    static std::optional<TestMount> bind(const std::filesystem::path& source, const std::filesystem::path& target,
                                         std::string& reason) {
        std::filesystem::create_directories(target);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            reason = std::string("bind mounts are not allowed here: ") + std::strerror(errno);
            return std::nullopt;
        }
        return TestMount(target);
    }

    TestMount(TestMount&& other) noexcept : target_(std::move(other.target_)), mounted_(std::exchange(other.mounted_, false)) {}
    TestMount& operator=(TestMount&& other) noexcept {
        if (this != &other) {
            unmount();
            target_ = std::move(other.target_);
            mounted_ = std::exchange(other.mounted_, false);
        }
        return *this;
    }
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;
    ~TestMount() { unmount(); }

    const std::filesystem::path& target() const { return target_; }
    bool unmount() {
        if (!mounted_) return false;
        mounted_ = false;
        return ::umount2(target_.c_str(), MNT_DETACH) == 0;
    }

private:
    explicit TestMount(std::filesystem::path target) : target_(std::move(target)), mounted_(true) {}
    std::filesystem::path target_;
    bool mounted_ = false;
};

}  // namespace vardel::testing
