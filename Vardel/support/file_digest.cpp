/*
 * Computes SHA-256 digests and Git blob ids over OpenSSL, and reads files in bounded pieces to
 * feed them. A digest object takes its bytes through update() in order and is finished once.
 * sha256Hex() runs a whole file through its own state and reports failure as an absent value,
 * while hashFileChunks() feeds a caller's state through readFileChunks(), which throws on file
 * errors.
 */
#include "Vardel/support/file_digest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vardel {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context)
{
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so both allocations are
        // released here. EVP_MD_CTX_free() accepts null.
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void Sha256::update(const void* data, std::size_t size)
{
    if (size > 0 && EVP_DigestUpdate(context_->md, data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// Ends the computation: the context is not set up again, so neither update() nor a second finish
// may follow.
std::array<std::uint8_t, 32> Sha256::finish()
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 final failed");
    return digest;
}

std::string Sha256::hex(const std::array<std::uint8_t, 32>& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        // High half first: 0xa5 gives "a5", and 32 bytes give 64 characters.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::string Sha256::finishHex()
{
    return hex(finish());
}

struct GitBlobDigest::Context {
    EVP_MD_CTX* md = nullptr;
};

GitBlobDigest::GitBlobDigest(std::int64_t size) : context_(new Context)
{
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::runtime_error("SHA-1 is not available");
    }
    // Git hashes this header before the content, so the size must be known up front and the bytes
    // given to update() must add up to it. For 12 bytes of content the header is "blob 12" and a
    // zero byte, 8 bytes in all.
    const std::string header = "blob " + std::to_string(size);
    update(header.c_str(), header.size() + 1);  // with its terminating zero byte
}

GitBlobDigest::~GitBlobDigest()
{
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void GitBlobDigest::update(const void* data, std::size_t size)
{
    if (size > 0 && EVP_DigestUpdate(context_->md, data, size) != 1)
        throw std::runtime_error("SHA-1 update failed");
}

std::string GitBlobDigest::finishHex()
{
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-1 final failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

namespace {

class FileDescriptor {
public:
    // Takes ownership of fd. A negative value from a failed open is accepted, so callers check
    // get() first.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);  // errors while closing a file opened for reading are ignored
    }
    // A copy would close the same descriptor a second time.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// read() that retries when interrupted; returns the count or -1 with errno set.
ssize_t readSome(int fd, std::uint8_t* buffer, std::size_t size)
{
    while (true) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

}  // namespace

// Absent for a failed open, a failed read and a cancellation alike; an OpenSSL failure still
// throws.
std::optional<std::string> sha256Hex(const std::filesystem::path& file, const CancellationCheck& isCancelled)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    if (isCancelled && isCancelled())
        return std::nullopt;

    Sha256 state;
    // One chunk buffer for the whole file: memory stays at one chunk whatever the file's size.
    std::vector<std::uint8_t> chunk(sha256ChunkBytes);
    while (true) {
        std::size_t filled = 0;
        // read() may return less than asked, so the chunk is filled up first. A chunk that stays
        // short then means the end of the file.
        while (filled < chunk.size()) {
            const ssize_t n = readSome(fd.get(), chunk.data() + filled, chunk.size() - filled);
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        // Reached when the file is empty or its size is an exact multiple of the chunk. An empty
        // file still gets a digest, that of no bytes.
        if (filled == 0)
            break;
        state.update(chunk.data(), filled);
        // Asked after each chunk, the last one included, so a cancelled call does not return a
        // digest.
        if (isCancelled && isCancelled())
            return std::nullopt;
        if (filled < chunk.size())
            break;
    }
    return state.finishHex();
}

// Leaves state unfinished, so the caller can add more data before or after. When a read fails
// midway, the bytes already read stay in it.
void hashFileChunks(Sha256& state, const std::filesystem::path& file, std::optional<std::int64_t> limit)
{
    readFileChunks([&state](const void* data, std::size_t size) { state.update(data, size); }, file, limit);
}

void readFileChunks(const std::function<void(const void* data, std::size_t size)>& sink,
                    const std::filesystem::path& file, std::optional<std::int64_t> limit)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    // Checked after the open, so a missing file throws even with a limit of 0.
    if (limit && *limit <= 0)
        return;

    // Without a limit the count is too large to run out, and the end of the file stops the loop.
    std::uint64_t remaining = limit ? static_cast<std::uint64_t>(*limit) : UINT64_MAX;
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, hashFileChunksMaximumRead)));
    while (remaining > 0) {
        // With a limit of 10 the buffer has 10 bytes; if the first read brings 4, the next asks
        // for 6.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        const ssize_t n = readSome(fd.get(), buffer.data(), want);
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read " + file.string());
        // A file shorter than the limit ends quietly; the sink just receives fewer bytes.
        if (n == 0)
            break;
        // The buffer is reused by the next read, so the sink must not keep the pointer.
        sink(buffer.data(), static_cast<std::size_t>(n));
        remaining -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace vardel
