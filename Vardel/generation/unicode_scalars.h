#pragma once

// UTF-8 text as Unicode scalars and back. Decoding drops every byte that does not start a valid
// sequence (overlong forms, surrogates and values above U+10FFFF included).

#include <string>
#include <string_view>

namespace vardel {

std::u32string decodeUtf8Scalars(std::string_view text);
std::string encodeUtf8(std::u32string_view scalars);

}  // namespace vardel
