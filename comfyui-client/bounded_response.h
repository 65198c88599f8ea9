#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace comfyui {

// Reads the body of one reply under a byte cap, handing it on in fixed chunks of 256 KiB and
// checking for cancellation between chunks. The body arrives in pieces of any size through
// `consume`; `finish` delivers the rest at the end of the stream.
class BoundedResponse {
public:
    static constexpr std::size_t kChunkSize = 262'144;

    // The reply is longer than its cap. Carries no user text; the client turns it into
    // ComfyUIError::responseTooLarge.
    struct TooLarge : std::runtime_error {
        TooLarge() : std::runtime_error("reply longer than its cap") {}
    };

    using ChunkSink = std::function<void(std::string_view chunk)>;
    using CancelCheck = std::function<bool()>;

    // `onChunk` may throw; its error ends the read. `isCancelled` is asked before each full chunk
    // is delivered; when it says yes the read fails with CancellationError.
    BoundedResponse(std::int64_t maxBytes, ChunkSink onChunk, CancelCheck isCancelled = {});

    // Throws TooLarge at the first byte past the cap (the bytes before it that filled whole
    // chunks stay delivered), CancellationError, or the sink's error.
    void consume(std::string_view bytes);
    // Delivers what the buffer holds (no empty chunk, no cancellation check); returns the count.
    std::int64_t finish();

    std::int64_t count() const { return count_; }

    // A sink that appends each chunk to `out`.
    static ChunkSink collectInto(std::string& out);
    // A sink that writes each chunk at the descriptor's current position; throws FileError.
    static ChunkSink writeTo(int fileDescriptor);

private:
    std::int64_t maxBytes_;
    ChunkSink onChunk_;
    CancelCheck isCancelled_;
    std::string buffer_;
    std::int64_t count_ = 0;
    bool failed_ = false;
};

}  // namespace comfyui
