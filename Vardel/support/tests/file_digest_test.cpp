/*
 * Checks SHA-256 over files by comparing three routes to a digest: the whole-file function, the
 * chunked reader feeding a hash state, and bytes hashed from memory. The whole-file function
 * answers with no value when it fails or is cancelled, while the chunked reader throws. Sizes are
 * given in multiples of the chunk size, so the tests cross chunk borders whatever that size is.
 */
#include "Vardel/support/file_digest.h"

#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <gtest/gtest.h>

#include <system_error>

using namespace vardel;
using vardel::test::TestFolder;

TEST(FileDigest, KnownAnswers)
{
    TestFolder folder;
    struct KnownAnswer {
        std::string name;
        std::string bytes;
        std::string digest;
    };
    // The 56-byte text fills less than one 64-byte block, but the padding needs at least 9 more
    // bytes, 65 in all, so a second block must be processed.
    const KnownAnswer answers[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million-a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const KnownAnswer& answer : answers) {
        SCOPED_TRACE(answer.name);
        const auto path = folder.writeFile(answer.name, answer.bytes);
        EXPECT_EQ(sha256Hex(path), answer.digest);

        Sha256 chunked;
        hashFileChunks(chunked, path, std::nullopt);
        EXPECT_EQ(chunked.finishHex(), answer.digest);
    }

    // A file of three and a half chunks hashes the same as its bytes in memory.
    std::string big(sha256ChunkBytes * 3 + sha256ChunkBytes / 2, '\0');
    // The first term alone would repeat every 256 bytes; the shifted one changes the pattern every
    // 2048 bytes, so blocks read twice or out of order are more likely to change the digest.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 11));
    Sha256 inMemory;
    inMemory.update(big.data(), big.size());
    EXPECT_EQ(sha256Hex(folder.writeFile("big", big)), inMemory.finishHex());

    EXPECT_EQ(sha256Hex(folder.root() / "missing"), std::nullopt);
    EXPECT_EQ(sha256Hex(folder.root()), std::nullopt) << "a folder cannot be read as a file";
}

TEST(FileDigest, CancellationBetweenChunks)
{
    TestFolder folder;
    const auto path = folder.writeFile("big", std::string(sha256ChunkBytes * 3, 'x'));

    int checks = 0;
    EXPECT_EQ(sha256Hex(path, [&] { return ++checks >= 1; }), std::nullopt) << "cancelled before reading";
    EXPECT_EQ(checks, 1);

    checks = 0;
    // The first check comes before reading and the second after chunk one, so the third, which
    // cancels, comes after chunk two.
    EXPECT_EQ(sha256Hex(path, [&] { return ++checks >= 3; }), std::nullopt) << "cancelled after the second chunk";
    EXPECT_EQ(checks, 3);

    checks = 0;
    EXPECT_TRUE(sha256Hex(path, [&] { ++checks; return false; }).has_value());
    EXPECT_EQ(checks, 4) << "asked before the first chunk and after each of the three";
}

TEST(FileDigest, HashFileChunksLimits)
{
    TestFolder folder;
    const auto path = folder.writeFile("f", "abcdef");

    const auto digestOf = [](const std::string& bytes) {
        Sha256 state;
        state.update(bytes.data(), bytes.size());
        return state.finishHex();
    };
    struct LimitCase {
        std::optional<std::int64_t> limit;
        std::string hashed;
    };
    // A limit counts bytes from the start: 3 hashes abc, and 1000 stops at the end of the six-byte
    // file without an error. Zero and negative limits hash nothing and give the digest of empty
    // input.
    const LimitCase cases[] = {{std::nullopt, "abcdef"}, {3, "abc"}, {1000, "abcdef"}, {0, ""}, {-5, ""}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        Sha256 state;
        hashFileChunks(state, path, c.limit);
        EXPECT_EQ(state.finishHex(), digestOf(c.hashed));
    }

    Sha256 state;
    // The same missing file gives no value from sha256Hex; here the caller has to catch the error.
    EXPECT_THROW(hashFileChunks(state, folder.root() / "missing", std::nullopt), std::system_error);
    EXPECT_THROW(hashFileChunks(state, folder.root(), std::nullopt), std::system_error) << "read of a folder";
}
