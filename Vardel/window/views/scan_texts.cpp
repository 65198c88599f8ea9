/*
 * Turns the results of folder scans and the troubles of file monitoring into the sentences shown
 * to the user, and decides whether a new scan result may take the place of the one on display. The
 * functions keep no state: each works from its arguments alone, apart from the shortcut text of
 * Rescan Folder that both monitoring messages quote. bannerSummary and warningLines read the same
 * result, one for the short line of counts and the other for the full text of its warnings.
 */
#include "Vardel/window/views/scan_texts.h"

#include "Vardel/app/app_shortcuts.h"
#include "Vardel/watching/inotify_watch_set.h"

#include <algorithm>

namespace vardel::scan_texts {

// Both numbers are grouped as the locale does it: 1234 of 5000 gives "1,234 of 5,000 files" in US
// English.
QString countText(const ScanProgress& progress, const QLocale& locale) {
    return QStringLiteral("%1 of %2 files").arg(locale.toString(progress.completed), locale.toString(progress.total));
}

// Three added, one moved and two warnings with a path give "Scan complete — 3 new, 1 moved, 2
// skipped". Counts of zero are left out, and the order of the add calls is the order of the words.
QString bannerSummary(const ScanResult& result) {
    QStringList parts;
    const auto add = [&parts](qsizetype n, const char* word) {
        if (n > 0) parts << QString::number(n) + QLatin1Char(' ') + QLatin1String(word);
    };
    add(result.added, "new");
    add(result.removed, "removed");
    add(result.moved, "moved");
    add(result.updated, "updated");
    // The warning without a path tells of the records not saved, counted as failed.
    add(std::count_if(result.warnings.begin(), result.warnings.end(), [](const ScanWarning& w) { return !w.path.empty(); }),
        "skipped");
    add(result.failed, "failed");
    const QString head = result.wasStopped ? QStringLiteral("Scan stopped") : QStringLiteral("Scan complete");
    // Without any count the dash still needs a text after it, and a stopped scan can't claim that
    // nothing changed.
    if (parts.isEmpty())
        return head + (result.wasStopped ? QStringLiteral(" — nothing added") : QStringLiteral(" — no changes"));
    return head + QStringLiteral(" — ") + parts.join(QStringLiteral(", "));
}

QStringList warningLines(const ScanResult& result) {
    QStringList lines;
    for (const ScanWarning& w : result.warnings) {
        const QString message = QString::fromStdString(w.message);
        // A warning without a path stands as its bare message, with no leading colon.
        lines << (w.path.empty() ? message : QString::fromStdString(w.path) + QStringLiteral(": ") + message);
    }
    return lines;
}

QString watcherFailureMessage(WatcherFailure failure) {
    // Begins with a space because it is appended straight to a finished sentence.
    const QString rest = QStringLiteral(" Changes won't be detected automatically — use Rescan Folder (%1) to update.")
                             .arg(AppShortcuts::rescanFolder.displayText());
    switch (failure) {
    case WatcherFailure::streamStartFailed: return QStringLiteral("Could not start file monitoring.") + rest;
    case WatcherFailure::watchLimitReached:
        return QStringLiteral("Could not start file monitoring: the system's limit on watched folders "
                              "(fs.inotify.max_user_watches) is reached.") +
               rest;
    case WatcherFailure::instanceLimitReached:
        return QStringLiteral("Could not set up file monitoring: the system's limit on file monitors "
                              "(fs.inotify.max_user_instances) is reached.") +
               rest;
    // Leaves the switch for the general message below, which also serves a value that matches no
    // case.
    case WatcherFailure::streamCreationFailed: break;
    }
    return QStringLiteral("Could not set up file monitoring.") + rest;
}

QString unwatchedFoldersMessage(const UnwatchedFolders& folders) {
    if (folders.isEmpty()) return {};
    const QString rest = QStringLiteral(" Use Rescan Folder (%1) to update.").arg(AppShortcuts::rescanFolder.displayText());
    QStringList sentences;
    if (folders.count > 0) {
        // Stays empty when no folder is named, so the count alone must carry the sentence.
        const QString first = folders.named.empty()
                                  ? QString()
                                  : QString::fromStdString(InotifyWatchSet::branchDescription(folders.named.front()));
        // The singular sentence needs a name; one folder without a name takes the counted form
        // below.
        if (folders.count == 1 && !first.isEmpty()) {
            sentences << QStringLiteral("Changes in %1, and below it go unnoticed: its path is longer than the system "
                                        "allows.")
                             .arg(first);
        } else {
            sentences << QStringLiteral("Changes in %1 folders and below them go unnoticed: their paths are longer "
                                        "than the system allows.")
                             .arg(folders.count);
            if (!first.isEmpty()) sentences << QStringLiteral("The first is %1.").arg(first);
        }
    }
    // Independent of the sentence on long paths: both can appear, joined by a space.
    if (folders.overWatchLimit == 1) {
        sentences << QStringLiteral("Changes in one folder go unnoticed: the system's limit on watched folders "
                                    "(fs.inotify.max_user_watches) is reached.");
    } else if (folders.overWatchLimit > 1) {
        sentences << QStringLiteral("Changes in %1 folders go unnoticed: the system's limit on watched folders "
                                    "(fs.inotify.max_user_watches) is reached; the folders nearest the top are watched.")
                         .arg(folders.overWatchLimit);
    }
    return sentences.join(QLatin1Char(' ')) + rest;
}

// Guards warnings on display from being pushed away by a later result that has none, even one with
// changes. With warnings shown, an incoming result of five added files and no warnings gives
// false; with one warning it gives true.
bool replacesShownResult(const ScanResult& incoming, const std::optional<ScanResult>& shown) {
    const bool hasChanges = incoming.added > 0 || incoming.removed > 0 || incoming.updated > 0 || incoming.moved > 0 ||
                            incoming.failed > 0;
    // A scan that ran to its end and found nothing never replaces anything, not even an empty
    // display.
    if (!hasChanges && incoming.warnings.empty() && !incoming.wasStopped) return false;
    if (!shown || shown->warnings.empty()) return true;
    return !incoming.warnings.empty();
}

}  // namespace vardel::scan_texts
