#pragma once

// SHA-256 digests of files through OpenSSL's EVP interface, read in bounded chunks so memory does
// not grow with the file size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vardel {

// A running SHA-256 state.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything added so far; the state cannot be used afterwards.
    std::array<std::uint8_t, 32> finish();
    // The digest as 64 lowercase hexadecimal digits.
    std::string finishHex();

    static std::string hex(const std::array<std::uint8_t, 32>& digest);

private:
    struct Context;
    Context* context_;
};

// The id git gives a stored file: SHA-1 of "blob <size>", a zero byte and the bytes. The size is
// known up front (it is part of what is hashed first); the bytes follow in any number of pieces.
class GitBlobDigest {
public:
    explicit GitBlobDigest(std::int64_t size);
    ~GitBlobDigest();
    GitBlobDigest(const GitBlobDigest&) = delete;
    GitBlobDigest& operator=(const GitBlobDigest&) = delete;

    void update(const void* data, std::size_t size);
    // 40 lowercase hexadecimal digits; the state cannot be used afterwards.
    std::string finishHex();

private:
    struct Context;
    Context* context_;
};

// Asked between chunks; true stops the hashing.
using CancellationCheck = std::function<bool()>;

inline constexpr std::size_t sha256ChunkBytes = 1024 * 1024;
inline constexpr std::size_t hashFileChunksMaximumRead = 8 * 1024 * 1024;

// The lowercase hexadecimal SHA-256 digest of the file, read in 1 MiB chunks. Absent when the file
// cannot be opened or read, or when isCancelled reports true before the first chunk or after any.
std::optional<std::string> sha256Hex(const std::filesystem::path& file, const CancellationCheck& isCancelled = {});

// Adds the first limit bytes of the file (the whole file without a limit, nothing for a limit of
// 0 or less) to state, in reads of at most 8 MiB. Throws std::system_error when the file cannot be
// opened or a read fails.
void hashFileChunks(Sha256& state, const std::filesystem::path& file, std::optional<std::int64_t> limit);
// The same reads, handed to sink (for several digests at once).
void readFileChunks(const std::function<void(const void* data, std::size_t size)>& sink,
                    const std::filesystem::path& file, std::optional<std::int64_t> limit);

}  // namespace vardel
