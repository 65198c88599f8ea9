/*
 * Pins down the texts that the model store shows to users and the small rules behind them: size
 * formatting, equality of errors and states, the free-space margin, private temporary folders,
 * list order and which blobs survive a removal. The tests do not depend on each other and mostly
 * call free functions with tables of input and expected result. Size formatting runs through
 * several of them, since the disk-space errors build their message from the same byte texts. The
 * tests for mounted file systems and work folders touch the real system and clean up after
 * themselves.
 */
#include "Vardel/support/byte_count_text.h"
#include "Vardel/modelstore/disk_space.h"
#include "Vardel/modelstore/local_model_state.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/model_listing.h"
#include "Vardel/modelstore/private_work_folder.h"

#include "modelstore_test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

namespace vardel {
namespace {

using Error = LocalModelStoreError;
using Transfer = LocalModelTransferError;

TEST(ByteCountText, DecimalUnitsLikeAFileManager)
{
    // Units step by 1000 and the rounded value picks the unit: 999499 is 999 KB, but 999500 would
    // round to 1000 KB and so reads 1 MB. KB has no decimals, MB up to one and GB up to two, with
    // trailing zeros dropped: 1250000 gives 1.3 MB, 3573741824 gives 3.57 GB and 2000000000 just 2
    // GB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Zero KB"},          {1, "1 byte"},           {999, "999 bytes"},       {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},          {999499, "999 KB"},       {999500, "1 MB"},
        {1250000, "1.3 MB"},     {500000000, "500 MB"},   {2000000000, "2 GB"},     {3573741824, "3.57 GB"},
        {1073741824, "1.07 GB"}, {12500000000000, "12.5 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(fileSizeText(bytes), text) << bytes;
}

TEST(StoreErrors, DescriptionsAreTheTextsTheUserReads)
{
    // Import and conversion of another model share one text, so the text does not identify the
    // case; that is why the loop also checks errorCase(). The last two texts speak of the
    // processor and the worker, whatever the names of their cases suggest.
    const std::vector<std::pair<Error::Case, std::string>> cases = {
        {Error::Case::unknownModel, "Unknown model"},
        {Error::Case::anotherDownloadInProgress, "Another model is downloading"},
        {Error::Case::anotherImportInProgress, "Another model is being imported"},
        {Error::Case::anotherVerificationInProgress, "Another model is being verified"},
        {Error::Case::anotherConversionInProgress, "Another model is being imported"},
        {Error::Case::modelInUse, "The model is being used for a generation"},
        {Error::Case::downloadInProgress, "The model is downloading"},
        {Error::Case::verificationInProgress, "The model is being verified"},
        {Error::Case::conversionInProgress, "The model is being imported"},
        {Error::Case::exportInProgress, "The model is being exported"},
        {Error::Case::storageBusy, "Model storage is busy; try again in a moment"},
        {Error::Case::requiresAppleSilicon,
         "Local generation requires a 64-bit processor with the vector extensions that lumagen was built for."},
        {Error::Case::requiresNewerMacOS, "Local generation requires the lumagen worker, which is missing or cannot start."},
    };
    for (const auto& [c, text] : cases) {
        EXPECT_EQ(Error(c).what(), text);
        EXPECT_EQ(Error(c).errorCase(), c);
    }
    const auto space = Error::insufficientDiskSpace(2000000000, 500000000);
    EXPECT_STREQ(space.what(), "Not enough disk space: 2 GB needed, 500 MB available");
    EXPECT_EQ(space, Error::insufficientDiskSpace(2000000000, 500000000));
    // Equality compares the byte counts and not the message: both errors read "500 MB available",
    // yet one byte makes them different.
    EXPECT_FALSE(space == Error::insufficientDiskSpace(2000000000, 500000001));
}

TEST(TransferErrors, DescriptionsJoinThePaths)
{
    // The paths keep the order they were given in and are joined with a comma and a space.
    EXPECT_STREQ(Transfer::incomplete("Z-Image Turbo", {"vae/a.safetensors", "tokenizer.json"}).what(),
                 "Z-Image Turbo is incomplete. Missing: vae/a.safetensors, tokenizer.json");
    EXPECT_STREQ(Transfer::mismatched("Z-Image Turbo", {"vae/a.safetensors"}).what(),
                 "Z-Image Turbo has files that differ from the supported version: vae/a.safetensors");
    EXPECT_STREQ(Transfer(Transfer::Case::busy).what(), "Another model operation is in progress");
    EXPECT_STREQ(Transfer(Transfer::Case::notInstalled).what(), "The model is not installed");
    EXPECT_STREQ(Transfer(Transfer::Case::exportNotAllowed).what(),
                 "This model's licence does not allow redistributing its files, so it cannot be exported");
    // Only the command inside the longer text is checked, so the words around it can change. The
    // ellipsis is a single non-ASCII character, so the source encoding of both texts must agree.
    EXPECT_NE(std::string(Transfer(Transfer::Case::noSupportedModel).what()).find("hf download … --local-dir"),
              std::string::npos);
}

TEST(ModelStates, EqualOnlyWithEqualPayloads)
{
    // Both the kind and the numbers count: downloading and importing with the same 1 of 2 are
    // different states.
    EXPECT_EQ(LocalModelState::downloading(1, 2), LocalModelState::downloading(1, 2));
    EXPECT_NE(LocalModelState::downloading(1, 2), LocalModelState::downloading(1, 3));
    EXPECT_NE(LocalModelState::downloading(1, 2), LocalModelState::importing(1, 2));
    EXPECT_NE(LocalModelState::notInstalled(5), LocalModelState::notInstalled(0));
    EXPECT_NE(LocalModelState::failed("a"), LocalModelState::failed("b"));
    for (const auto& state : {LocalModelState::downloading(0, 1), LocalModelState::importing(0, 1),
                              LocalModelState::verifying(0, 1), LocalModelState::converting(0, 1),
                              LocalModelState::validating()})
        EXPECT_TRUE(state.isBusy());
    // A failed model, or one not installed that still has a byte count, is idle, so isBusy()
    // follows the kind and not the payload.
    for (const auto& state : {LocalModelState::ready(), LocalModelState::failed("x"), LocalModelState::notInstalled(1)})
        EXPECT_FALSE(state.isBusy());
}

TEST(DiskSpace, MissingBytesPlusOneGiBMustBeFree)
{
    // Replaces the query of the real file system with a fixed answer for whatever path is asked.
    // The inner lambda copies the number because the outer parameter is gone once it returns.
    const auto capacity = [](std::int64_t available) {
        return [available](const std::filesystem::path&) { return available; };
    };
    try {
        // 2500000000 missing bytes plus the margin of 1073741824 make 3573741824, more than the
        // 3000000000 available. The error reports the sum with the margin, not the missing bytes
        // alone.
        requireDiskSpace("/", 2500000000, capacity(3000000000));
        FAIL() << "not enough room";
    } catch (const LocalModelStoreError& e) {
        EXPECT_EQ(e, Error::insufficientDiskSpace(3573741824, 3000000000));
        EXPECT_STREQ(e.what(), "Not enough disk space: 3.57 GB needed, 3 GB available");
    }
    // Exactly the needed amount is enough; the comparison is not strict.
    EXPECT_NO_THROW(requireDiskSpace("/", 2500000000, capacity(3573741824)));
    // The margin holds even when nothing is missing, so one byte below it is refused.
    EXPECT_THROW(requireDiskSpace("/", 0, capacity(diskSpaceMargin - 1)), LocalModelStoreError);
    // A failed query counts as no space and does not throw.
    EXPECT_EQ(availableCapacity("/definitely/not/here"), 0);
}

TEST(DiskSpace, StatvfsOfASmallFileSystem)
{
    test::TemporaryFolder folder;
    const auto mountPoint = folder.root() / "small";
    std::filesystem::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
    // Declared after folder and so destroyed before it: the mount is gone when the temporary
    // folder is deleted, also when an assertion fails.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const auto before = availableCapacity(mountPoint);
    // The bounds leave up to 1 MiB for what the file system itself uses, so the test does not rely
    // on an exact figure.
    EXPECT_GT(before, 3 * 1024 * 1024);
    EXPECT_LE(before, 4 * 1024 * 1024);
    test::writeFile(mountPoint / "fill", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_LE(availableCapacity(mountPoint), before - 2 * 1024 * 1024);
    try {
        // Without a third argument the real capacity is asked. One missing byte needs 1 GiB and
        // one byte, which 4 MiB cannot give.
        requireDiskSpace(mountPoint, 1);
        FAIL() << "a 4 MB file system has no room for 1 GiB more";
    } catch (const LocalModelStoreError& e) {
        EXPECT_EQ(e.needed(), diskSpaceMargin + 1);
        EXPECT_EQ(e.available(), availableCapacity(mountPoint));
    }
}

TEST(PrivateWorkFolder, IsPrivateAndNotAFixedSharedName)
{
    const auto dir = privateWorkFolder();
    ASSERT_TRUE(dir.has_value());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted under that name would fail the
    // directory check instead of passing for its target.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 077 covers the bits of group and others: mode 0700 leaves 0, while 0750 would leave 050.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // The same prefix twice has to give two folders, so concurrent work never shares one. They lie
    // in the real work folder, outside any test folder, and are therefore removed by hand.
    const auto a = makePrivateTemporaryFolder("x-");
    const auto b = makePrivateTemporaryFolder("x-");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), *dir);
    std::filesystem::remove(a);
    std::filesystem::remove(b);
}

TEST(ModelListing, SortedLikeFileNamesAndStable)
{
    using Entry = std::pair<std::string, QString>;
    // Numbers compare by value, so Model 2 comes before Model 10, and letter case does not split
    // the list: alpha precedes Model, though byte order would put it after. The two entries named
    // Model 2, like alpha and Alpha, stay in the order they came in.
    std::vector<Entry> entries = {{"m10", "Model 10"}, {"m2", "Model 2"}, {"zb", "z-image"},
                                  {"ab", "alpha"},     {"aB", "Alpha"},   {"imp", "Model 2"}};
    sortByDisplayName<Entry>(entries, [](const Entry& e) { return e.second; });
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.first);
    EXPECT_EQ(ids, (std::vector<std::string>{"ab", "aB", "m2", "imp", "m10", "zb"}));
}

TEST(ModelListing, RemovalKeepsTheBlobsOfModelsStillNeeded)
{
    // One letter stands for a whole file: it is the path and, repeated 64 times, the digest, so
    // models that use the same letter share a blob.
    const auto file = [](char c) { return ModelFile{std::string(1, c), 1, std::string(64, c)}; };
    const std::vector<CatalogueModel> catalogue = {
        {"gone", "r", "v", {file('a'), file('b')}},  {"ready", "r", "v", {file('b'), file('c')}},
        {"down", "r", "v", {file('d')}},             {"failed", "r", "v", {file('a'), file('e')}},
        {"reserved", "r", "v", {file('f')}},         {"absent", "r", "v", {file('a')}},
    };
    const std::map<std::string, LocalModelState> states = {
        {"gone", LocalModelState::ready()},
        {"ready", LocalModelState::ready()},
        {"down", LocalModelState::downloading(1, 2)},
        {"failed", LocalModelState::failed("x")},
        {"reserved", LocalModelState::notInstalled(0)},
    };
    // Blob b stays although the removed model has it, because the ready model shares it. The
    // downloading model keeps d, and the reservation keeps f for a model that is not installed.
    // Blob a is not kept: its other users have failed or have no state at all, and neither counts
    // as needing it; e drops out for the same reason.
    EXPECT_EQ(blobsToKeep(catalogue, "gone", states, {"reserved"}),
              (std::set<std::string>{std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'),
                                     std::string(64, 'f')}));
}

}  // namespace
}  // namespace vardel
