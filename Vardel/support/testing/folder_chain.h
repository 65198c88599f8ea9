// A chain of folders of one name ("d/d/…/d" unless named otherwise) below a folder, made and removed
// one level at a time: its paths pass PATH_MAX, which no call on a whole path takes. And the process's resident memory, for
// a test's bound on what a walk of it costs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vardel::test {

class FolderChain {
public:
    // depth folders below root, and a file of that name at the bottom when one is given.
    FolderChain(const std::filesystem::path& root, int depth, const std::string& bottomFile = {},
                const std::string& name = "d")
        : root_(root), name_(name) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            const int child = ::mkdirat(fd, name.c_str(), 0755) == 0
                                  ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : -1;
            ::close(fd);
            fd = child;
            if (fd >= 0) ++made_;
        }
        if (fd >= 0) {
            if (!bottomFile.empty()) {
                const int file = ::openat(fd, bottomFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (file >= 0) {
                    const char bytes[] = "x";
                    [[maybe_unused]] const auto written = ::write(file, bytes, 1);
                    ::close(file);
                }
            }
            ::close(fd);
        }
    }
    ~FolderChain() {
        // d/d moves up to take d's place, until one level is left.
        const auto top = root_ / name_, next = root_ / name_ / name_, held = root_ / "held-level";
        while (::rename(next.c_str(), held.c_str()) == 0)
            if (::rmdir(top.c_str()) != 0 || ::rename(held.c_str(), top.c_str()) != 0) break;
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    int made() const { return made_; }
    // The relative path of the folder depth levels down.
    static std::string path(int depth) {
        std::string p;
        for (int i = 0; i < depth; ++i) p += i ? "/d" : "d";
        return p;
    }

private:
    std::filesystem::path root_;
    std::string name_;
    int made_ = 0;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Starts the resident high-water mark (VmHWM) over from the present; false where the system does
// not let it be reset.
inline bool resetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return bool(clear);
}

}  // namespace vardel::test
