/*
 * Makes a uniquely named folder under the system's temporary directory, lets a test fill it
 * through paths relative to its root, and deletes the tree on destruction.
 */
#pragma once

// A temporary folder tree for the folder and bookmark tests, removed when the test ends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vardel::test {

class TestFolder {
public:
    TestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vardel-paths-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real
        // path.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        char resolved[PATH_MAX];
        root_ = ::realpath(pattern.c_str(), resolved);
    }
    ~TestFolder()
    {
        std::error_code ec;
        // Folders a test made unreadable must be opened up again before they can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // The walk opens a folder only on the next increment, so this chmod comes in time for
            // it to descend. Symlinks are skipped because chmod would follow them out of the tree.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0755);
        }
        ::chmod(root_.c_str(), 0755);
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the same tree twice.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path makeFolder(const std::string& relative) const
    {
        // An absolute argument would replace root_ here and land outside the tree.
        const auto path = root_ / relative;
        std::filesystem::create_directories(path);
        return path;
    }

    std::filesystem::path writeFile(const std::string& relative, const std::string& bytes) const
    {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::filesystem::path root_;
};

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vardel::test
