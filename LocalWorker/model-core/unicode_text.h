#pragma once

#include <string_view>

namespace lumagen {

// Whether a UTF-8 string still holds a character once Unicode white space (the White_Space
// property: tab to carriage return, space, next line, no-break space, the space separators, line
// and paragraph separator, ...) is trimmed from both ends.
bool hasNonWhiteSpace(std::string_view utf8);

bool isUnicodeWhiteSpace(char32_t c);

}  // namespace lumagen
