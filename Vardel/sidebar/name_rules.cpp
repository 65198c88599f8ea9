#include "Vardel/sidebar/name_rules.h"

#include <QString>

namespace vardel {

std::optional<std::string> trimmedNonEmpty(std::string_view text) {
    const QString trimmed = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed.toStdString();
}

std::optional<std::string> acceptedFolderName(std::string_view typed, std::string_view currentName) {
    auto name = trimmedNonEmpty(typed);
    if (!name) return std::nullopt;
    if (name->find('/') != std::string::npos || *name == "." || *name == ".." || *name == currentName)
        return std::nullopt;
    // A NUL would cut the name short on disk.
    if (name->find('\0') != std::string::npos) return std::nullopt;
    return name;
}

}  // namespace vardel
