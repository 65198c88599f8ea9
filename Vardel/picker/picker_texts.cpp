#include "Vardel/picker/picker_texts.h"

namespace vardel {

QString cappedAlertName(const QString& name) {
    if (name.size() <= alertNameLimit) return name;
    // Never cut a surrogate pair in two.
    int cut = alertNameLimit;
    if (name.at(cut - 1).isHighSurrogate()) --cut;
    return name.left(cut) + QStringLiteral("…");
}

QString removeProjectMessage(const QString& projectName) {
    return QStringLiteral("This will remove \"") + cappedAlertName(projectName)
           + QStringLiteral("\" from Vardel. Your files will not be deleted.");
}

QString removalFailedMessage(const QString& projectName) {
    return QStringLiteral("\"") + cappedAlertName(projectName)
           + QStringLiteral("\" could not be removed and is still in Vardel. Its window was closed; open it again from "
                            "Recent Projects.");
}

QString scanFailureTitle(std::optional<ScanFailure> failure) {
    if (!failure) return QStringLiteral("Folder Not Found");
    switch (*failure) {
    case ScanFailure::folderNotFound: return QStringLiteral("Folder Not Found");
    case ScanFailure::folderNotAccessible: return QStringLiteral("Folder Not Accessible");
    case ScanFailure::databaseReadFailed: return QStringLiteral("Scan Failed");
    }
    return {};
}

QString scanFailureMessage(std::optional<ScanFailure> failure) {
    if (!failure) return QStringLiteral("The project folder could not be accessed.");
    switch (*failure) {
    case ScanFailure::folderNotFound:
        return QStringLiteral("The project folder could not be found. It may have been moved or deleted.");
    case ScanFailure::folderNotAccessible:
        return QStringLiteral(
            "The project folder could not be accessed. Check permissions or try removing and re-adding the project.");
    case ScanFailure::databaseReadFailed:
        return QStringLiteral("The project's records could not be read from the database, so the scan's changes were "
                              "not applied. Try again.");
    }
    return {};
}

QString creationFailureMessage(std::optional<ProjectCreationFailure::Case> failure) {
    if (!failure) return QStringLiteral("The project could not be created.");
    return QString::fromStdString(ProjectCreationFailure::message(*failure));
}

QString relinkFailureMessage(const std::optional<RelinkFailure>& failure) {
    if (!failure) return QStringLiteral("The folder could not be relinked.");
    return QString::fromStdString(RelinkFailure::message(failure->failureCase(), failure->existingProjectName()));
}

}  // namespace vardel
