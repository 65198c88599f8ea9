#include "viewer_test_files.h"

namespace vardel::viewer_test {

void writeHugeJpegHeader(const std::filesystem::path& path, std::uint16_t width, std::uint16_t height) {
    writeJpeg(path, 64, 64);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The baseline frame header: FF C0, length, precision, height, width.
    const std::size_t sof = bytes.find("\xff\xc0", 2);
    if (sof == std::string::npos || sof + 9 > bytes.size()) return;
    bytes[sof + 5] = static_cast<char>(height >> 8);
    bytes[sof + 6] = static_cast<char>(height & 0xff);
    bytes[sof + 7] = static_cast<char>(width >> 8);
    bytes[sof + 8] = static_cast<char>(width & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vardel::viewer_test
