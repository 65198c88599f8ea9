#pragma once

// The two sections of a project window.

#include <QString>

#include <array>

namespace vardel {

enum class AppSection { library, generate };

inline constexpr std::array<AppSection, 2> allAppSections{AppSection::library, AppSection::generate};

inline QString rawValue(AppSection section) {
    return section == AppSection::generate ? QStringLiteral("generate") : QStringLiteral("library");
}
// The section switch's label.
inline QString label(AppSection section) {
    return section == AppSection::generate ? QStringLiteral("Generate") : QStringLiteral("Library");
}
// Any stored text other than "generate" selects the library.
inline AppSection appSectionFromStored(const QString& stored) {
    return stored == QLatin1String("generate") ? AppSection::generate : AppSection::library;
}

}  // namespace vardel
