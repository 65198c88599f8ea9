/*
 * Feeds BoundedResponse byte streams of chosen sizes and checks how they are regrouped into
 * chunks, where the cap stops them, and how cancellation or a throwing sink ends the read. The
 * table test goes through one helper that records what the sink received, so a refused read still
 * shows the chunks delivered before the refusal.
 */
#include "comfyui-client/bounded_response.h"
#include "comfyui-client/platform_errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace comfyui {
namespace {

constexpr std::size_t kChunk = BoundedResponse::kChunkSize;

struct Outcome {
    // Sizes in order of delivery. The sink fills this by reference, so entries made before an
    // exception survive it.
    std::vector<std::size_t> chunks;
    // Stays at -1 when the read is refused, because `finish` is then not reached or does not
    // return.
    std::int64_t count = -1;
    bool tooLarge = false;
};

// Feeds `total` bytes in pieces of `piece` bytes.
Outcome read(std::size_t total, std::int64_t cap, std::size_t piece = 4096) {
    Outcome outcome;
    BoundedResponse reader(cap, [&](std::string_view chunk) { outcome.chunks.push_back(chunk.size()); });
    const std::string block(piece, 'x');
    try {
        for (std::size_t sent = 0; sent < total; sent += piece) {
            // The last piece is shortened to what is left: 10 bytes in pieces of 4 go in as 4, 4
            // and 2. A total of 0 skips the loop and goes straight to `finish`.
            reader.consume(std::string_view(block).substr(0, std::min(piece, total - sent)));
        }
        outcome.count = reader.finish();
    } catch (const BoundedResponse::TooLarge&) {
        outcome.tooLarge = true;
    }
    return outcome;
}

TEST(BoundedResponseTest, CapsAndChunks) {
    struct Case {
        std::size_t total;
        std::int64_t cap;
        std::size_t piece;
        std::vector<std::size_t> chunks;
        bool tooLarge;
    };
    // Three full chunks and a 10-byte tail. Exactly `cap` bytes pass; with one byte more the tail
    // is not delivered, whether the bytes arrive 1000 at a time or in a single piece.
    const std::int64_t cap = 3 * kChunk + 10;
    const Case cases[] = {
        {0, 0, 4096, {}, false},
        {1, 0, 1, {}, true},
        {kChunk, 1 << 30, 4096, {kChunk}, false},
        {kChunk + 1, 1 << 30, 4096, {kChunk, 1}, false},
        {kChunk + 1, 1 << 30, kChunk + 1, {kChunk, 1}, false},
        {static_cast<std::size_t>(cap), cap, 1000, {kChunk, kChunk, kChunk, 10}, false},
        {static_cast<std::size_t>(cap) + 1, cap, 1000, {kChunk, kChunk, kChunk}, true},
        {static_cast<std::size_t>(cap) + 1, cap, static_cast<std::size_t>(cap) + 1, {kChunk, kChunk, kChunk}, true},
        {2 * kChunk + 1, 2 * kChunk, 7, {kChunk, kChunk}, true},
    };
    for (const auto& c : cases) {
        const Outcome outcome = read(c.total, c.cap, c.piece);
        EXPECT_EQ(outcome.chunks, c.chunks) << c.total << " bytes, cap " << c.cap;
        EXPECT_EQ(outcome.tooLarge, c.tooLarge) << c.total << " bytes, cap " << c.cap;
        if (!c.tooLarge) {
            EXPECT_EQ(outcome.count, static_cast<std::int64_t>(c.total));
        }
    }
}

TEST(BoundedResponseTest, CancellationStopsAtTheFirstFullChunk) {
    int delivered = 0;
    BoundedResponse reader(1 << 30, [&](std::string_view) { ++delivered; }, [] { return true; });
    reader.consume(std::string(1000, 'x'));  // shorter than a chunk: no check yet
    // These bytes complete the first chunk. The cancellation check comes before the sink, so
    // `delivered` stays 0.
    EXPECT_THROW(reader.consume(std::string(kChunk, 'x')), CancellationError);
    EXPECT_EQ(delivered, 0);

    BoundedResponse shortReply(1 << 30, [&](std::string_view) { ++delivered; }, [] { return true; });
    shortReply.consume(std::string(1000, 'x'));
    EXPECT_EQ(shortReply.finish(), 1000);  // the end delivers without a check
    EXPECT_EQ(delivered, 1);
}

TEST(BoundedResponseTest, SinkFailureEndsTheRead) {
    int calls = 0;
    BoundedResponse reader(1 << 30, [&](std::string_view) {
        if (++calls == 2) {
            throw std::runtime_error("disk full");
        }
    });
    // One call carries three chunks. The sink's own exception comes out of `consume`, and the
    // third chunk is not handed on.
    EXPECT_THROW(reader.consume(std::string(3 * kChunk, 'x')), std::runtime_error);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace comfyui
