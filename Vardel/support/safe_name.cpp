/*
 * Judges names and relative paths by their bytes alone, without looking at the disk. isSafeNewName
 * adds stricter rules to isSafePathComponent, for names that are about to be created.
 */
#include "Vardel/support/safe_name.h"

#include <QByteArrayView>

namespace vardel {

bool isValidUtf8(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size())).isValidUtf8();
}

bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.size() > maximumRelativePathBytes)
        return false;
    // Checked once for the whole path: in UTF-8 a slash byte is never part of a longer character,
    // so the split cannot break one.
    if (path.find('\0') != std::string_view::npos || !isValidUtf8(path))
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty piece comes from "a//b" or from the end of "a/", so both are refused.
        if (piece.empty() || piece == "." || piece == ".." || piece.size() > maximumNameBytes)
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool isSafePathComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > maximumNameBytes)
        return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    return isValidUtf8(name);
}

bool isSafeNewName(std::string_view name)
{
    if (!isSafePathComponent(name))
        return false;
    for (const char c : name) {
        // Where char is signed, the bytes of "é" are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    return !isSpace(name.front()) && !isSpace(name.back());
}

}  // namespace vardel
