#pragma once

// "file:" addresses of local paths, byte for byte: a Linux file name may hold bytes that are not
// UTF-8, and they must reach the other side unchanged, so the path's bytes are percent-encoded.

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>

namespace vardel {

// "file:///" followed by the absolute path's bytes, percent-encoded except letters, digits,
// "-._~" and "/".
QString fileUriFromPath(const std::filesystem::path& absolutePath);
// The local path of a "file:" address given as bytes (an empty or "localhost" host only); none for
// another scheme, another host, or no absolute path. Bytes that are not percent-encoded are kept.
std::optional<std::filesystem::path> pathFromFileUri(const QByteArray& uri);

}  // namespace vardel
