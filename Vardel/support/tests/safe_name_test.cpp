/*
 * Runs one table of names through the three checks, for a relative path, a single component and a
 * newly typed name, and compares each answer with the row's.
 */
#include "Vardel/support/safe_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace vardel;

namespace {

// The expected answers narrow from left to right: in this table a safe new name is also a safe
// component, and a safe component a safe path.
struct NameCase {
    std::string text;
    bool safeRelativePath;
    bool safeComponent;
    bool safeNewName;
};

// Puts a NUL after the first byte, so "ab" becomes three bytes; text must not be empty, or insert
// throws.
std::string withNul(std::string text)
{
    text.insert(1, 1, '\0');
    return text;
}

}  // namespace

TEST(SafeName, RelativePathsAndComponents)
{
    const std::string invalidUtf8 = "caf\xe9.png";      // Latin-1 é
    // The literal is split because the "e" would otherwise be read as another hex digit of the
    // escape.
    const std::string overlong = "\xc0\xaf" "etc";      // overlong encoding of "/"
    const std::string longName(256, 'n');
    // Every component is at most 200 bytes, under the 255 accepted below, so only the total length
    // can make this path fail.
    const std::string longPath = [] {
        std::string path;
        while (path.size() <= maximumRelativePathBytes)
            path += std::string(200, 'd') + "/";
        return path + "x";
    }();

    const NameCase cases[] = {
        {"a/b.png", true, false, false},
        {"b.png", true, true, true},
        {"...", true, true, true},
        {"Café.png", true, true, true},
        {"", false, false, false},
        {"/a", false, false, false},
        {"a//b", false, false, false},
        {"a/", false, false, false},
        {"./a", false, false, false},
        {"a/../b", false, false, false},
        {".", false, false, false},
        {"..", false, false, false},
        {withNul("ab"), false, false, false},
        {invalidUtf8, false, false, false},
        {overlong, false, false, false},
        {"dir/" + invalidUtf8, false, false, false},
        {longName, false, false, false},
        {std::string(255, 'n'), true, true, true},
        {longPath, false, false, false},
        // A newline is a legal byte in an existing name; a typed new name may not hold one.
        {"two\nlines.png", true, true, false},
        {"tab\there", true, true, false},
        {" padded.png", true, true, false},
        {"padded.png ", true, true, false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(isSafeRelativePath(c.text), c.safeRelativePath);
        EXPECT_EQ(isSafePathComponent(c.text), c.safeComponent);
        EXPECT_EQ(isSafeNewName(c.text), c.safeNewName);
    }
}
