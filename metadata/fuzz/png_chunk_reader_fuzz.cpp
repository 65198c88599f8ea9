// libFuzzer target: the PNG text-chunk walk over arbitrary bytes.
#include "metadata/png_text_chunk_reader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const provenix::KeywordSet markers = {"vardel"};
    auto file = provenix::BoundedFile::overMemory({data, size});
    const provenix::PNGChunkScan scan = provenix::scanPNGTextChunks(file, markers);
    // Every kept text stays within the per-image byte budget.
    std::size_t kept = 0;
    for (const auto& [keyword, text] : scan.chunks) {
        kept += text.size();
    }
    if (kept > static_cast<std::size_t>(provenix::PNGTextBudget::kInitialBytes)) {
        __builtin_trap();
    }
    // The decoders on their own, with a small budget.
    const std::span<const std::uint8_t> bytes(data, size);
    (void)provenix::decodeTEXt(bytes, 4096);
    (void)provenix::decodeZTXt(bytes, 4096);
    (void)provenix::decodeITXt(bytes, 4096);
    return 0;
}
