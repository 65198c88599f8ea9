#pragma once

// The texts of a project window's scan views, from the scan's values alone: the progress count
// (locale grouping), the result banner's summary (plain digits), the banner's detail lines and the
// file-monitoring failure message.

#include "Vardel/watching/folder_watcher_types.h"
#include "Vardel/scanning/scan_records.h"

#include <QLocale>
#include <QString>
#include <QStringList>

namespace vardel::scan_texts {

// "1.234 of 5.000 files" in de_DE: both numbers with the locale's grouping.
QString countText(const ScanProgress& progress, const QLocale& locale = QLocale());
// "Scan complete — 12 new, 3 removed", "Scan stopped — nothing added", …
QString bannerSummary(const ScanResult& result);
// One line per warning: "path: message", or the message alone for an empty path.
QStringList warningLines(const ScanResult& result);
QString watcherFailureMessage(WatcherFailure failure);
// The folders file monitoring leaves out, the first of them named: "Changes in “a/b/…/z”, 4000
// folders deep, and below it go unnoticed: its path is longer than the system allows. Use …";
// then those the system's watch limit leaves out, with the limit named.
QString unwatchedFoldersMessage(const UnwatchedFolders& folders);

// Whether a finished scan's result takes the banner's place: a result with no changes, no
// warnings and not stopped never shows; a result with warnings is only replaced by another one
// with warnings.
bool replacesShownResult(const ScanResult& incoming, const std::optional<ScanResult>& shown);

}  // namespace vardel::scan_texts
