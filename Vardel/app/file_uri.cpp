/*
 * Turns a local path into a "file:" address and back, working on bytes throughout so that no text
 * decoding can alter a name.
 */
#include "Vardel/app/file_uri.h"

namespace vardel {

QString fileUriFromPath(const std::filesystem::path& absolutePath) {
    const QByteArray bytes = QByteArray::fromStdString(absolutePath.string());
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

std::optional<std::filesystem::path> pathFromFileUri(const QByteArray& uri) {
    if (!uri.toLower().startsWith("file:")) return std::nullopt;
    QByteArray rest = uri.mid(5);
    if (rest.startsWith("//")) {
        rest = rest.mid(2);
        const qsizetype slash = rest.indexOf('/');
        if (slash < 0) return std::nullopt;
        const QByteArray host = rest.left(slash).toLower();
        if (!host.isEmpty() && host != "localhost") return std::nullopt;
        rest = rest.mid(slash);
    }
    if (!rest.startsWith('/')) return std::nullopt;
    // Cut before decoding, so an encoded mark stays in the name: "/a%23b#top" gives "/a#b".
    for (const char end : {'?', '#'})
        if (const qsizetype at = rest.indexOf(end); at >= 0) rest = rest.left(at);
    const QByteArray bytes = QByteArray::fromPercentEncoding(rest);
    // A path handed to the system ends at its first zero byte, so "/a%00b" would name "/a".
    if (bytes.contains('\0')) return std::nullopt;
    return std::filesystem::path(bytes.toStdString());
}

}  // namespace vardel
