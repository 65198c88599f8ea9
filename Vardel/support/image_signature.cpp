/*
 * Recognises a picture by comparing its leading bytes with fixed signatures; the path variant
 * checks the file type, then the descriptor variant reads up to 16 bytes for the comparison.
 */
#include "Vardel/support/image_signature.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardel {

ImageSignature imageSignature(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.starts_with("\xff\xd8\xff"sv)) return ImageSignature::jpeg;
    if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return ImageSignature::png;
    if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return ImageSignature::gif;
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
    if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return ImageSignature::webp;
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp"sv) return ImageSignature::heif;
    // The sv suffix keeps the zero byte; as a plain C string "II*\0" would end after three
    // characters.
    if (head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv)) return ImageSignature::tiff;
    return ImageSignature::none;
}

ImageSignature imageSignatureOfDescriptor(int descriptor) {
    std::array<char, 16> head{};
    ssize_t got = -1;
    do {
        got = ::pread(descriptor, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return ImageSignature::none;
    return imageSignature(std::string_view(head.data(), static_cast<std::size_t>(got)));
}

ImageSignature imageSignatureOfFile(const std::filesystem::path& file) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. The type is checked
    // afterwards on the descriptor, so the item checked is the item read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ImageSignature::none;
    struct stat info{};
    ImageSignature signature = ImageSignature::none;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) signature = imageSignatureOfDescriptor(fd);
    ::close(fd);
    return signature;
}

}  // namespace vardel
