/*
 * Passes a byte stream on to a sink in blocks of kChunkSize while holding its total length to a
 * cap. consume fills one buffer and delivers it each time it is full, finish delivers the shorter
 * rest, and the two sinks built here append to a string or write to a descriptor. A failure inside
 * consume sets failed_, after which both calls throw logic_error.
 */
#include "comfyui-client/bounded_response.h"

#include "comfyui-client/platform_errors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace comfyui {

BoundedResponse::BoundedResponse(std::int64_t maxBytes, ChunkSink onChunk, CancelCheck isCancelled)
    : maxBytes_(maxBytes), onChunk_(std::move(onChunk)), isCancelled_(std::move(isCancelled)) {
    // The clamp keeps a negative cap from turning into a huge size_t and a small cap from
    // reserving a whole chunk.
    buffer_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(maxBytes, 0, kChunkSize)));
}

void BoundedResponse::consume(std::string_view bytes) {
    if (failed_) {
        throw std::logic_error("BoundedResponse used after a failure");
    }
    while (!bytes.empty()) {
        // Bytes up to the cap are taken; the first byte past it fails the read.
        const std::int64_t allowed = std::max<std::int64_t>(0, maxBytes_ - count_);
        const std::size_t room = kChunkSize - buffer_.size();
        std::size_t take = std::min(bytes.size(), room);
        // With a cap of 10, count_ at 8 and 5 bytes arriving, allowed is 2, so 2 bytes are taken
        // and the call ends in TooLarge. A reply of exactly 10 bytes passes.
        const bool overCap = static_cast<std::int64_t>(take) > allowed;
        if (overCap) {
            take = static_cast<std::size_t>(allowed);
        }
        buffer_.append(bytes.data(), take);
        count_ += static_cast<std::int64_t>(take);
        bytes.remove_prefix(take);
        if (buffer_.size() == kChunkSize) {
            if (isCancelled_ && isCancelled_()) {
                failed_ = true;
                buffer_.clear();
                throw CancellationError();
            }
            try {
                onChunk_(buffer_);
            } catch (...) {
                failed_ = true;
                buffer_.clear();
                throw;
            }
            buffer_.clear();
        }
        if (overCap) {
            failed_ = true;
            buffer_.clear();
            throw TooLarge();
        }
    }
}

std::int64_t BoundedResponse::finish() {
    if (failed_) {
        throw std::logic_error("BoundedResponse used after a failure");
    }
    if (!buffer_.empty()) {
        onChunk_(buffer_);
        buffer_.clear();
    }
    return count_;
}

BoundedResponse::ChunkSink BoundedResponse::collectInto(std::string& out) {
    return [&out](std::string_view chunk) { out.append(chunk); };
}

BoundedResponse::ChunkSink BoundedResponse::writeTo(int fileDescriptor) {
    return [fileDescriptor](std::string_view chunk) {
        // write may accept fewer bytes than asked, so the loop goes on with the remainder.
        while (!chunk.empty()) {
            const ssize_t written = ::write(fileDescriptor, chunk.data(), chunk.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Saved first, because building the message could change errno.
                const int error = errno;
                throw FileError(error, std::string("Could not write the file: ") + std::strerror(error));
            }
            chunk.remove_prefix(static_cast<std::size_t>(written));
        }
    };
}

}  // namespace comfyui
