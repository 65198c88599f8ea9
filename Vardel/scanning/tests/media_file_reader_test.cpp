// What reading one file costs when it is no picture under a picture's name: a sparse file of
// gigabytes named ".jpg" is recognised by its first bytes, is never handed to a reader that would
// read all of it, and gets no content hash; real pictures keep theirs. Bytes read are those the
// kernel counts for this process.
#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/support/testing/bytes_read.h"

#include "Vardel/scanning/tests/media_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vardel {
namespace {

namespace fs = std::filesystem;

std::int64_t bytesRead() { return test::bytesReadByProcess(); }

ScannedFile scanned(const fs::path& path) {
    ScannedFile f;
    f.url = path;
    f.relativePath = path.filename().string();
    f.fileSize = static_cast<std::int64_t>(fs::file_size(path));
    return f;
}

TEST(MediaFileReaderTest, AFileOfGigabytesThatIsNoPictureIsReadByItsFirstBytesAndNotHashed) {
    QTemporaryDir dir;
    const fs::path folder(dir.path().toStdString());
    ASSERT_GE(bytesRead(), 0) << "no /proc/self/io";
    struct Case {
        const char* name;
        std::int64_t size;
        std::string head;
    };
    const Case cases[] = {
        {"sparse.jpg", std::int64_t{2} << 30, ""},
        {"sparse.png", std::int64_t{1} << 30, ""},
        {"words.webp", std::int64_t{1} << 30, "not a picture at all"},
        {"sparse.heic", std::int64_t{1} << 30, "RIFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / c.name;
        {
            std::ofstream(path, std::ios::binary) << c.head;
        }
        ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
        EXPECT_TRUE(isPictureNameWithoutPicture(path));
        const std::int64_t before = bytesRead();
        const MediaMetadata m = readMetadata(scanned(path), true, MediaReaders::standard());
        const std::int64_t read = bytesRead() - before;
        EXPECT_LT(read, std::int64_t{1} << 20) << read << " bytes read";
        EXPECT_FALSE(m.fileHash.has_value());
        EXPECT_EQ(m.width, 0);
        EXPECT_EQ(m.fileSize, c.size);
        fs::remove(path);
    }

    // Real pictures and files of other kinds are read and hashed as before.
    const fs::path png = folder / "real.png";
    std::ofstream(png, std::ios::binary) << testing::pngBytes(32, 24, {{"parameters", "a cat\nSteps: 20"}});
    EXPECT_FALSE(isPictureNameWithoutPicture(png));
    const MediaMetadata picture = readMetadata(scanned(png), true, MediaReaders::standard());
    EXPECT_EQ(picture.width, 32);
    ASSERT_TRUE(picture.fileHash.has_value());
    EXPECT_EQ(picture.fileHash->size(), 64u);
    const fs::path text = folder / "notes.txt";
    std::ofstream(text) << "notes";
    EXPECT_FALSE(isPictureNameWithoutPicture(text));
    // A small file that is no picture is cheap to hash and keeps its hash.
    const fs::path small = folder / "small.jpg";
    std::ofstream(small) << std::string(4096, 'x');
    EXPECT_TRUE(isPictureNameWithoutPicture(small));
    EXPECT_FALSE(skipsContentHash(small));
    EXPECT_TRUE(readMetadata(scanned(small), true, MediaReaders::standard()).fileHash.has_value());
}

}  // namespace
}  // namespace vardel
