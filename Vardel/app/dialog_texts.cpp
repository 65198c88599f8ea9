/*
 * Words the application's confirmations and alerts as plain values: a title, a message and
 * buttons. The two entry points visit the variant inside their argument and pass the parts to
 * small builders that fix the set of buttons, so dialogs of one kind stay alike. The message
 * helpers are shared between them and shorten long names and lists. Nothing here shows a dialog or
 * acts on an answer; an alert carries the choices that belong to its buttons.
 */
#include "Vardel/app/dialog_texts.h"

#include "Vardel/library/project_service_failures.h"

#include <QStringList>

#include <variant>

namespace vardel {

namespace {

const QChar quote(u'"');

// A name long enough to run past the dialog's edge (a file system takes 255 bytes, and a name of
// one word cannot wrap) is shown by its start and its end, so that the sentence around it stays
// on screen.
constexpr qsizetype kShownNameCharacters = 80;
QString shownName(const QString& name) {
    if (name.size() <= kShownNameCharacters) return name;
    // One place of the 80 goes to the ellipsis and the rest is halved: (80 - 1) / 2 = 39. A name
    // of 100 units keeps 0 to 38 and 61 to 99, which makes 79 with the ellipsis. Sizes count
    // UTF-16 units, so a cut that would split a pair moves outward and drops one unit more.
    const qsizetype kept = (kShownNameCharacters - 1) / 2;
    qsizetype head = kept;
    qsizetype tail = name.size() - kept;
    // Whole characters: never half of a surrogate pair.
    if (name.at(head - 1).isHighSurrogate()) --head;
    if (name.at(tail).isLowSurrogate()) ++tail;
    return name.left(head) + QChar(0x2026) + name.mid(tail);
}

QString quoted(const QString& name) { return quote + shownName(name) + quote; }
QString q(const std::string& text) { return QString::fromStdString(text); }

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by the alternative's type. The handlers below name their types and none is generic, so a new
// alternative does not compile until it gets a handler.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// Lists at most listedFileNames paths, one a line, and counts the rest: two files over the limit
// end in "…and 2 more". The paths are given whole, since files in different folders can share a
// name.
QString fileList(const std::vector<DuplicateResolutionPlan::File>& files) {
    QStringList lines;
    for (std::size_t i = 0; i < files.size() && i < listedFileNames; ++i)
        lines << QStringLiteral("• ") + q(files[i].path);
    if (files.size() > listedFileNames)
        lines << QStringLiteral("…and %1 more").arg(files.size() - listedFileNames);
    return lines.join('\n');
}

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when a field is added. The empty return serves only a value outside the cases.
QString fieldName(MetadataField field) {
    switch (field) {
    case MetadataField::prompt: return QStringLiteral("Prompt");
    case MetadataField::negativePrompt: return QStringLiteral("Negative Prompt");
    case MetadataField::sampler: return QStringLiteral("Sampler");
    case MetadataField::scheduler: return QStringLiteral("Scheduler");
    case MetadataField::seed: return QStringLiteral("Seed");
    case MetadataField::model: return QStringLiteral("Model");
    case MetadataField::steps: return QStringLiteral("Steps");
    case MetadataField::guidanceScale: return QStringLiteral("Guidance Scale");
    case MetadataField::denoise: return QStringLiteral("Denoise");
    }
    return {};
}

// "a/b.png" gives "b.png"; a text without a slash comes back whole.
QString lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return q(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The destructive button comes first and Cancel second, for every confirmation built here.
DialogText confirmation(QString title, QString message, QString confirm) {
    return DialogText{std::move(title), std::move(message),
                      {{std::move(confirm), DialogButton::Role::destructive},
                       {QStringLiteral("Cancel"), DialogButton::Role::cancel}}};
}

QString reasonMessage(const FileFailureReason& reason) { return q(reason.message()); }

}  // namespace

// Each count is filled in before its list is appended, so a "%1" in a file's path is never taken
// for a place to fill.
QString duplicatePlanMessage(const DuplicateResolutionPlan& plan) {
    return QStringLiteral("Keep %1:\n").arg(plan.kept.size()) + fileList(plan.kept) +
           QStringLiteral("\n\nMove %1 to the Trash:\n").arg(plan.trashed.size()) + fileList(plan.trashed);
}

// The field names are joined by concatenation and only the count goes through arg. A count of 1
// reads "this item", 3 reads "3 items".
QString revertFileMetadataMessage(std::size_t count, const MetadataFieldSet& fields) {
    QStringList names;
    // The set is ordered by the fields' raw values, which is their fixed order.
    for (MetadataField field : fields) names << fieldName(field);
    const QString items = count == 1 ? QStringLiteral("this item") : QStringLiteral("%1 items").arg(count);
    return QStringLiteral("Your edits to ") + names.join(QStringLiteral(", ")) + QStringLiteral(" on ") + items +
           QStringLiteral(" will be replaced with the values stored in the file. You can undo this with Edit → Undo.");
}

QString removeProjectConfirmationMessage(const QString& projectName) {
    QString name = projectName;
    // Cut before quoting: a name of 100 becomes 60 units and an ellipsis, 61 in all. That is under
    // the 80 of shownName, which therefore leaves it alone and adds no second ellipsis.
    if (name.size() > 60) name = name.left(60) + QStringLiteral("…");
    return QStringLiteral("This will remove ") + quoted(name) +
           QStringLiteral(" from Vardel. Your files will not be deleted.");
}

QString failureListMessage(const QString& prefix, const std::vector<FileOperationFailure>& failures) {
    // A single failure has room for its reason: the prefix, the name, then the reason's sentence.
    // With several, only names are listed and the reasons are left out, as they may differ from
    // file to file.
    if (failures.size() == 1)
        return prefix + QStringLiteral(": ") + shownName(q(failures.front().fileName)) + QStringLiteral(". ") +
               reasonMessage(failures.front().reason);
    QStringList names;
    for (std::size_t i = 0; i < failures.size() && i < listedFileNames; ++i) names << shownName(q(failures[i].fileName));
    if (failures.size() > listedFileNames)
        names << QStringLiteral("…and %1 more").arg(failures.size() - listedFileNames);
    return prefix + QStringLiteral(": ") + names.join(QStringLiteral(", "));
}

DialogText confirmationDialog(const AppConfirmation& value, const MediaNameLookup& mediaName) {
    return std::visit(
        overloaded{
            [](const AppConfirmation::RemoveProject&) {
                return confirmation(QStringLiteral("Remove Project"),
                                    QStringLiteral("This will remove the project from Vardel. Your files will not "
                                                   "be deleted."),
                                    QStringLiteral("Remove"));
            },
            [&](const AppConfirmation::TrashImage& c) {
                // The lookup may be an empty function, so it is tested before the call; it may
                // also know no name for the id. Both cases end in the general wording.
                std::optional<std::string> name = mediaName ? mediaName(c.id) : std::nullopt;
                const QString shown = name ? lastComponent(*name) : QStringLiteral("this file");
                return confirmation(QStringLiteral("Move to Trash"),
                                    QStringLiteral("This will move ") + quoted(shown) + QStringLiteral(" to the Trash."),
                                    QStringLiteral("Move to Trash"));
            },
            [](const AppConfirmation::TrashImages& c) {
                return confirmation(QStringLiteral("Move %1 Items to Trash").arg(c.ids.size()),
                                    QStringLiteral("This will move %1 items to the Trash.").arg(c.ids.size()),
                                    QStringLiteral("Move to Trash"));
            },
            [](const AppConfirmation::TrashDuplicates& c) {
                // The title counts trashIDs while the message counts the plan's own files, so
                // whoever fills the confirmation must keep the two in step.
                const std::size_t n = c.trashIDs.size();
                return confirmation(QStringLiteral("Resolve %1 Duplicate%2").arg(n).arg(n == 1 ? "" : "s"),
                                    duplicatePlanMessage(c.plan), QStringLiteral("Remove Duplicates"));
            },
            [](const AppConfirmation::TrashFolder& c) {
                return confirmation(QStringLiteral("Move Folder to Trash"),
                                    QStringLiteral("This will move the folder ") + quoted(lastComponent(c.path)) +
                                        QStringLiteral(" and all its contents to the Trash."),
                                    QStringLiteral("Move to Trash"));
            },
            [](const AppConfirmation::RevertFileMetadata& c) {
                return confirmation(QStringLiteral("Revert to File Metadata?"),
                                    revertFileMetadataMessage(c.ids.size(), c.fields), QStringLiteral("Revert"));
            },
        },
        value.value);
}

// The choices stand in the same order as the buttons, one for each, so a button added, removed or
// moved in a builder needs the same change in its list of choices.
AlertDialog alertDialog(const AppAlert& alert) {
    const auto plain = [](QString title, QString message) {
        return AlertDialog{DialogText{std::move(title), std::move(message),
                                      {{QStringLiteral("OK"), DialogButton::Role::cancel}}},
                           {AlertChoice::dismiss}};
    };
    // A folder that cannot be reached: point the project elsewhere, or remove it.
    const auto folderProblem = [](QString title, QString message) {
        // Three buttons and three choices: relink, remove, dismiss. OK has the cancel role and
        // leaves the project as it is.
        return AlertDialog{DialogText{std::move(title), std::move(message),
                                      {{QStringLiteral("Relink Folder…"), DialogButton::Role::plain},
                                       {QStringLiteral("Remove Project"), DialogButton::Role::destructive},
                                       {QStringLiteral("OK"), DialogButton::Role::cancel}}},
                           {AlertChoice::relinkFolder, AlertChoice::removeProject, AlertChoice::dismiss}};
    };
    return std::visit(
        overloaded{
            [&](const AppAlert::ScanFailed& a) {
                // The qualification is needed: the local variable is already in scope in its own
                // initializer and would hide the function of the same name.
                const QString message = q(std::string(vardel::message(a.failure)));
                switch (a.failure) {
                case ScanFailure::folderNotFound: return folderProblem(QStringLiteral("Folder Not Found"), message);
                case ScanFailure::folderNotAccessible:
                    return folderProblem(QStringLiteral("Folder Not Accessible"), message);
                // A failed database read says nothing about the folder, so it leaves the switch
                // for the plain alert, without the offer to relink or remove.
                case ScanFailure::databaseReadFailed: break;
                }
                return plain(QStringLiteral("Scan Failed"), message);
            },
            [&](const AppAlert::FolderAccessFailed& a) {
                // The project name goes into the sentence as it is, neither quoted nor shortened.
                return folderProblem(QStringLiteral("Folder Access Failed"),
                                     QStringLiteral("Could not open the folder for ") + q(a.projectName) +
                                         QStringLiteral(". Try removing and re-adding the project."));
            },
            [&](const AppAlert::TrashFailed& a) {
                return plain(QStringLiteral("Move to Trash Failed"),
                             failureListMessage(QStringLiteral("Could not move to the Trash"), a.failures));
            },
            [&](const AppAlert::MoveFailed& a) {
                return plain(QStringLiteral("Move Failed"), failureListMessage(QStringLiteral("Could not move"), a.failures));
            },
            [&](const AppAlert::ImportImagesFailed& a) {
                return plain(QStringLiteral("Import Failed"),
                             failureListMessage(QStringLiteral("Could not import"), a.failures));
            },
            [&](const AppAlert::RenameFolderFailed& a) {
                return plain(QStringLiteral("Rename Failed"), QStringLiteral("Could not rename the folder ") +
                                                                  quoted(q(a.folderName)) + QStringLiteral(". ") +
                                                                  reasonMessage(a.reason));
            },
            [&](const AppAlert::MoveFolderFailed& a) {
                return plain(QStringLiteral("Move Folder Failed"), QStringLiteral("Could not move the folder ") +
                                                                       quoted(q(a.folderName)) + QStringLiteral(". ") +
                                                                       reasonMessage(a.reason));
            },
            [&](const AppAlert::CreateFolderFailed& a) {
                return plain(QStringLiteral("Create Folder Failed"),
                             QStringLiteral("Could not create the folder. ") + reasonMessage(a.reason));
            },
            [&](const AppAlert::RenameFileFailed& a) {
                return plain(QStringLiteral("Rename Failed"), QStringLiteral("Could not rename ") +
                                                                  quoted(q(a.fileName)) + QStringLiteral(". ") +
                                                                  reasonMessage(a.reason));
            },
            [&](const AppAlert::ProjectCreationFailed& a) {
                return plain(QStringLiteral("Project Creation Failed"), q(ProjectCreationFailure::message(a.failure)));
            },
            [&](const AppAlert::RelinkFailed& a) {
                return plain(QStringLiteral("Relink Failed"), q(RelinkFailure::message(a.failure, a.existingProjectName)));
            },
            [&](const AppAlert::ChangesNotSaved& a) {
                // The database's own sentence, then the cause when one is known.
                QString message = reasonMessage(FileFailureReason(FileFailureReason::Kind::saveFailed));
                // A stated cause wins over the reason. Without one, the reason is added only when
                // it is of another kind, because saveFailed would repeat the sentence the message
                // already starts with.
                if (!a.cause.empty()) message += QStringLiteral(" ") + q(a.cause);
                else if (a.reason.kind() != FileFailureReason::Kind::saveFailed)
                    message += QStringLiteral(" ") + reasonMessage(a.reason);
                return plain(QStringLiteral("Changes Not Saved"), message);
            },
        },
        alert.value);
}

}  // namespace vardel
