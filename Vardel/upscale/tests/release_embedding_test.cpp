// The release's embedding, saved by libtorch as torch.save saves it, turned into the worker's
// safetensors file: the values of every floating-point form, and the files that are refused.
#include "Vardel/modelstore/tests/modelstore_test_support.h"
#include "Vardel/upscale/release_embedding.h"
#include "Vardel/upscale/tests/upscale_service_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace vardel::test {
namespace {

// Each test gets its own temporary folder, has a helper program write release files of a chosen
// kind into it, and passes them to ReleaseEmbedding.
class ReleaseEmbeddingTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so no test reaches write()
    // without the helper program.
    void SetUp() override {
#ifndef VARDEL_UPSCALE_RELEASE_EMBEDDING
        GTEST_SKIP() << "built without libtorch: no writer of release files";
#endif
    }
    // Leaves kind.pt and, for every kind but integer, kind.pt.expected beside it. A failed run is
    // recorded but the path is still returned, because a fatal assertion cannot be used in a
    // function that returns a value.
    fs::path write(const std::string& kind) {
        const fs::path file = folder.root() / (kind + ".pt");
#ifdef VARDEL_UPSCALE_RELEASE_EMBEDDING
        EXPECT_EQ(runProgram(VARDEL_UPSCALE_RELEASE_EMBEDDING, {file.string(), kind}), 0) << kind;
#endif
        return file;
    }
    // Returns the error text, or "converted" when nothing was thrown, so a wrongly accepted file
    // shows up as a plain string mismatch in the caller.
    std::string refusal(const fs::path& file) {
        try {
            ReleaseEmbedding::convert(file, folder.root() / "refused.safetensors");
        } catch (const ReleaseEmbeddingError& e) {
            EXPECT_FALSE(fs::exists(folder.root() / "refused.safetensors")) << "nothing is left behind";
            EXPECT_FALSE(fs::exists(folder.root() / "refused.safetensors.partial"));
            return e.what();
        }
        // An accepted file would otherwise stay and make the existence checks of the next refusal
        // fail as well.
        fs::remove(folder.root() / "refused.safetensors");
        return "converted";
    }
    TemporaryFolder folder;
};

TEST_F(ReleaseEmbeddingTest, EveryFloatingPointFormBecomesTheWorkersFloat16File) {
    for (const std::string kind : {"float32", "bfloat16", "float16-batched", "dict"}) {
        const fs::path release = write(kind);
        const fs::path out = folder.root() / (kind + ".safetensors");
        try {
            ReleaseEmbedding::convert(release, out);
        } catch (const ReleaseEmbeddingError& e) {
            // Catching here names the kind that failed; an escaping exception would not.
            FAIL() << kind << ": " << e.what();
        }
        EXPECT_TRUE(ReleaseEmbedding::isConverted(out)) << kind;
        EXPECT_FALSE(fs::exists(out.string() + ".partial")) << kind;
        // The data after the header are libtorch's own float16 values of the tensor, bit for bit.
        const std::string bytes = readFile(out);
        const std::string expected = readFile(release.string() + ".expected");
        // 58 × 5120 values of two bytes are 593,920 bytes, the end offset expected in the header
        // below.
        ASSERT_EQ(expected.size(), 58u * 5120 * 2) << kind;
        ASSERT_GT(bytes.size(), expected.size());
        // EXPECT_TRUE on a comparison keeps a failure from printing over half a megabyte of binary
        // data.
        EXPECT_TRUE(bytes.substr(bytes.size() - expected.size()) == expected) << kind;
        std::uint64_t headerLength = 0;
        // A safetensors file opens with its header length as eight little-endian bytes, so the
        // loop starts at the highest one: 50 00 … 00 in hex gives 80.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<unsigned char>(bytes[i]);
        // Length field, header and data must fill the file exactly, with no gap and nothing after
        // them.
        EXPECT_EQ(8 + headerLength + expected.size(), bytes.size()) << kind;
        EXPECT_NE(bytes.substr(8, headerLength).find(R"("embedding":{"data_offsets":[0,593920],"dtype":"F16","shape":[58,5120]})"),
                  std::string::npos)
            << bytes.substr(8, headerLength);
    }
}

TEST_F(ReleaseEmbeddingTest, FilesThatAreNotTheEmbeddingAreRefusedWithAReason) {
    // This tensor has the right shape, [58, 5120], but its strides are those of a [5120, 58] one.
    // Copying its storage in order would scramble the values, so it needs a refusal of its own.
    EXPECT_EQ(refusal(write("transposed")), "The upscaler's embedding file holds a tensor that is not laid out row by row");
    EXPECT_EQ(refusal(write("narrow")), "The upscaler's embedding file does not hold a [58, 5120] embedding");
    EXPECT_EQ(refusal(write("integer")), "The upscaler's embedding file holds a tensor of a type other than floating point");

    const std::string good = readFile(write("float32"));
    const auto variant = [&](const std::string& name, std::string bytes) {
        const fs::path file = folder.root() / name;
        writeFile(file, bytes);
        return refusal(file);
    };
    // A pickle that names any other callable is never run: the reader refuses it by name.
    std::string other = good;
    const auto at = other.find("_rebuild_tensor_v2");
    ASSERT_NE(at, std::string::npos);
    // Six letters and twelve newlines replace 18 characters, so every offset in the archive still
    // holds. The first newline ends the name in the pickle.
    other.replace(at, 18, "system\n\n\n\n\n\n\n\n\n\n\n\n");
    EXPECT_NE(variant("other.pt", other).find("is not a saved tensor"), std::string::npos);
    // A zip archive keeps its directory at the end, so half a file has none.
    EXPECT_EQ(variant("cut.pt", good.substr(0, good.size() / 2)), "The upscaler's embedding file is not a PyTorch archive");
    EXPECT_EQ(variant("text.pt", "not an archive at all"), "The upscaler's embedding file is not a PyTorch archive");
    EXPECT_EQ(variant("empty.pt", ""), "The upscaler's embedding file is not a PyTorch archive");
    // The tensor's data cut short inside an archive that is otherwise whole.
    std::string shortData = good;
    const auto data = shortData.rfind("/data/0");  // the archive's directory names it last
    ASSERT_NE(data, std::string::npos);
    // Same length again, so only the entry's name in the directory changes and the lookup of
    // data/0 finds nothing.
    shortData.replace(data, 7, "/data/9");
    EXPECT_EQ(variant("nodata.pt", shortData), "The upscaler's embedding file is damaged (its tensor's data is missing)");
    EXPECT_EQ(refusal(folder.root() / "absent.pt"), "The upscaler's embedding file cannot be read");
}

TEST_F(ReleaseEmbeddingTest, OnlyAWholeEmbeddingCountsAsConverted) {
    const fs::path out = folder.root() / "pos_emb.safetensors";
    ReleaseEmbedding::convert(write("float32"), out);
    ASSERT_TRUE(ReleaseEmbedding::isConverted(out));
    const std::string bytes = readFile(out);
    // One byte less and, below, one byte more: the check has to compare the exact file size with
    // the header, not just find a readable header.
    writeFile(out, bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(ReleaseEmbedding::isConverted(out)) << "cut short";
    writeFile(out, bytes + "x");
    EXPECT_FALSE(ReleaseEmbedding::isConverted(out)) << "bytes after the data";
    // Seven bytes, too short even for the length field.
    writeFile(out, "garbage");
    EXPECT_FALSE(ReleaseEmbedding::isConverted(out));
    EXPECT_FALSE(ReleaseEmbedding::isConverted(folder.root() / "absent.safetensors"));
    EXPECT_EQ(ReleaseEmbedding::convertedName("pos_emb.pt"), "pos_emb.safetensors");
    EXPECT_TRUE(ReleaseEmbedding::isReleaseFile("pos_emb.pt"));
    EXPECT_FALSE(ReleaseEmbedding::isReleaseFile("pos_emb.safetensors"));
}

}  // namespace
}  // namespace vardel::test
