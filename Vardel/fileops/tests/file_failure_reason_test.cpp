// Reasons of failed file operations: system errors to reasons, permission errors nested under
// others, and the checks of a name the user typed.
#include "Vardel/fileops/file_failure_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace vardel {
namespace {

using Kind = FileFailureReason::Kind;

TEST(FileFailureReasonTest, SystemErrorsMapToTheirReasons) {
    const std::pair<int, Kind> cases[] = {
        {EPERM, Kind::permissionDenied}, {EACCES, Kind::permissionDenied}, {ENOENT, Kind::fileNotFound},
        {EEXIST, Kind::alreadyExists},   {ENOSPC, Kind::diskFull},         {EDQUOT, Kind::diskFull},
        {EIO, Kind::unknown},
    };
    for (const auto& [code, kind] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(FileFailureReason::fromError(std::error_code(code, std::generic_category())).kind(), kind);
        // fromError is given the generic category above and fromException the system one here, the
        // category std::filesystem uses for its own errors on Linux. A mapping that compared codes
        // in one category only would fail half of these checks.
        const std::filesystem::filesystem_error thrown("rename", std::error_code(code, std::system_category()));
        EXPECT_EQ(FileFailureReason::fromException(thrown).kind(), kind);
    }
    // Anything else keeps its own description.
    EXPECT_EQ(FileFailureReason::fromError(std::error_code(EIO, std::generic_category())).message(),
              std::error_code(EIO, std::generic_category()).message());
    EXPECT_EQ(FileFailureReason::fromException(std::runtime_error("The volume went away.")).message(),
              "The volume went away.");
    EXPECT_EQ(FileFailureReason(Kind::alreadyExists).message(), "A file with that name already exists.");
    EXPECT_EQ(FileFailureReason(Kind::diskFull).message(), "Not enough disk space.");
}

// An error `depth` levels deep: EIO errors wrapping one another, the innermost with `innermost`.
std::exception_ptr nestedChain(int depth, int innermost) {
    // With depth 1 the loop below does not run and this error is the whole chain; otherwise it
    // ends up at the bottom, under depth - 1 wrappers.
    std::exception_ptr current = std::make_exception_ptr(std::system_error(innermost, std::generic_category()));
    for (int level = 1; level < depth; ++level) {
        try {
            // throw_with_nested nests the exception that is being handled, so the previous error
            // has to be rethrown and still be in its handler when the wrapper is thrown. Outside a
            // catch block the nested pointer would be null.
            std::rethrow_exception(current);
        } catch (...) {
            try {
                std::throw_with_nested(std::system_error(EIO, std::generic_category()));
            } catch (...) {
                current = std::current_exception();
            }
        }
    }
    return current;
}

TEST(FileFailureReasonTest, PermissionErrorsAreFoundUpToFiveLevelsDeep) {
    EXPECT_TRUE(isPermissionDeniedError(nestedChain(1, EACCES)));
    // Depth 5 wraps four times, which puts EPERM on the last level searched. One more wrapper
    // hides the permission error, and the EIO errors above it do not count as one.
    EXPECT_TRUE(isPermissionDeniedError(nestedChain(5, EPERM)));
    EXPECT_FALSE(isPermissionDeniedError(nestedChain(6, EACCES)));
    EXPECT_FALSE(isPermissionDeniedError(nestedChain(3, ENOENT)));
    EXPECT_FALSE(isPermissionDeniedError(std::make_exception_ptr(std::runtime_error("no code"))));
    // std::rethrow_exception must not be given a null pointer, so "no error" needs an answer of
    // its own.
    EXPECT_FALSE(isPermissionDeniedError(nullptr));
}

TEST(FileFailureReasonTest, TypedNamesGetTheMessageOfTheirFirstProblem) {
    const std::string slash = "A file name can't contain \"/\".";
    const std::string invalid = "This isn't a valid file name.";
    const std::string tooLong = "A file name can't be longer than 255 bytes.";
    const std::string hidden = FileFailureReason(Kind::hiddenName).message();
    const std::string colon = FileFailureReason(Kind::colonInName).message();
    struct Case {
        std::string name, extension;
        std::optional<std::string> message;
    };
    // nullopt means the name is accepted. The order of the checks shows in the dots: ".." is
    // invalid rather than hidden, "..x" is hidden. An extension counts with its dot: 251 + 1 + 3 =
    // 255 bytes fits, 252 gives 256. The explicit length 3 keeps the NUL, which would otherwise
    // end the string after "a".
    const Case cases[] = {
        {"  photo.png  ", "", std::nullopt},
        {"   ", "", "Enter a file name."},
        {"\n\t", "", "Enter a file name."},
        {"a/b", "", slash},
        {"..", "", invalid},
        {".", "", invalid},
        {std::string("a\0b", 3), "", invalid},
        {"\xff\xfe", "", invalid},
        {".hidden", "", hidden},
        {"..x", "", hidden},
        {"a:b", "", colon},
        {std::string(255, 'a'), "", std::nullopt},
        {std::string(256, 'a'), "", tooLong},
        {std::string(251, 'a'), "png", std::nullopt},
        {std::string(252, 'a'), "png", tooLong},
        {std::string(85, '\xe2') , "", invalid},  // not UTF-8 either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(fileNameValidationMessage(c.name, c.extension), c.message);
    }
    // 128 two-byte letters are 256 bytes.
    std::string umlauts;
    // Counting letters would give 128 and let the name through; the limit is on encoded bytes.
    for (int i = 0; i < 128; ++i) umlauts += "\xc3\xa4";
    EXPECT_EQ(fileNameValidationMessage(umlauts), tooLong);
}

}  // namespace
}  // namespace vardel
