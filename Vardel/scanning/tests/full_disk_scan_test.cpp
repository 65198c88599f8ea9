// A scan into a library on a real full file system: the records that could not be saved are
// counted as failed with the disk-full reason, not as new, and the next scan after space was freed
// stores them.
#include "Vardel/scanning/tests/scan_fixture.h"
#include "Vardel/support/testing/small_file_system.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace vardel::testing {
namespace {

// The fixture's temporary folder (library and project folder) is made on a small tmpfs: TMPDIR
// points there for this suite.
class FullDiskScanTest : public ScanTest {
protected:
    static void SetUpTestSuite() {
        tmpfs_ = new test::SmallTmpfs("48m");
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
        if (tmpfs_->mounted()) ::setenv("TMPDIR", tmpfs_->root().c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        delete tmpfs_;
        tmpfs_ = nullptr;
    }
    void SetUp() override {
        if (!tmpfs_->mounted()) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs_->problem();
        ASSERT_EQ(dir.path().toStdString().rfind(tmpfs_->root().string(), 0), 0u);
        ScanTest::SetUp();
    }
    void TearDown() override {
        if (tmpfs_->mounted()) tmpfs_->release();
        ScanTest::TearDown();
    }

    static test::SmallTmpfs* tmpfs_;
    static std::optional<std::string> oldTmpdir_;
};

test::SmallTmpfs* FullDiskScanTest::tmpfs_ = nullptr;
std::optional<std::string> FullDiskScanTest::oldTmpdir_;

TEST_F(FullDiskScanTest, RecordsThatCouldNotBeSavedCountAsFailedWithTheReason) {
    constexpr int files = 1200;  // several streamed batches and the final apply
    for (int i = 0; i < files; ++i)
        writePng(root / ("set" + std::to_string(i % 10)) / ("img" + std::to_string(i) + ".png"), "tower " + std::to_string(i), i);
    ASSERT_TRUE(tmpfs_->fill());

    ScanResult full = scanOk();
    EXPECT_EQ(full.added, 0);
    EXPECT_EQ(full.updated, 0);
    EXPECT_EQ(full.failed, files);
    EXPECT_EQ(full.failedReason, "Not enough disk space.");
    ASSERT_EQ(full.warnings.size(), 1u);
    EXPECT_EQ(full.warnings[0].path, "");
    EXPECT_EQ(full.warnings[0].message.rfind("Not enough disk space. ", 0), 0u);
    EXPECT_EQ(recordCount(), 0u);

    tmpfs_->release();
    makeService();
    ScanResult redone = scanOk();
    EXPECT_EQ(redone.added, files);
    EXPECT_EQ(redone.failed, 0);
    EXPECT_TRUE(redone.warnings.empty());
    EXPECT_EQ(recordCount(), static_cast<std::size_t>(files));
}

}  // namespace
}  // namespace vardel::testing
