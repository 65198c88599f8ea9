#include "LocalWorker/model-core/unicode_text.h"

namespace lumagen {

bool isUnicodeWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool hasNonWhiteSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        std::size_t length;
        if (b < 0x80) { c = b; length = 1; }
        else if ((b >> 5) == 0x6) { c = b & 0x1F; length = 2; }
        else if ((b >> 4) == 0xE) { c = b & 0x0F; length = 3; }
        else if ((b >> 3) == 0x1E) { c = b & 0x07; length = 4; }
        else return true;  // not UTF-8: certainly not white space
        if (i + length > s.size()) return true;
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!isUnicodeWhiteSpace(c)) return true;
        i += length;
    }
    return false;
}

}  // namespace lumagen
