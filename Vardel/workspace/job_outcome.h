#pragma once

// How an ended generation job is read back from its history row: failed (with the reason to
// show), cancelled (with the step reached when it was recorded), finished with files, or finished
// without any; the record the canvas shows for the last three, with its explanation texts; and the
// one-line status wordings of a live job (the live canvas, the toolbar, the sidebar's queue).

#include "Vardel/workspace/history_grouping.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>
#include <string>

namespace vardel {

struct GenerateJobOutcome {
    enum class Kind { failed, cancelled, finished, noOutput };
    Kind kind = Kind::finished;
    std::string reason;          // of failed
    std::optional<int> step;     // of cancelled
    std::optional<int> total;    // of cancelled, only with a step

    static GenerateJobOutcome of(const GenerationHistoryEntity& entry);
    friend bool operator==(const GenerateJobOutcome&, const GenerateJobOutcome&) = default;
};

// A stored run that has no image to show.
struct GenerateUnfinishedJob {
    QUuid id;
    GenerateJobOutcome outcome;
    std::string title;
    std::optional<QDateTime> createdAt;
    std::string model;
    std::optional<std::string> size;
    int savedCount = 0;
    bool canReuseSettings = false;

    static GenerateUnfinishedJob of(const GenerationHistoryEntity& entry);

    // What happened, in one or two sentences.
    QString explanation() const;
    // The title and, when known, the creation date (today and yesterday in words).
    QString subtitle(const QDateTime& now = QDateTime::currentDateTime(),
                     const HistoryCalendar& calendar = HistoryCalendar::current()) const;
    // Where the files it saved before it stopped are.
    QString savedFilesNote() const;
    // "Generation failed", "Generation cancelled" or "No file was saved".
    QString headline() const;

    friend bool operator==(const GenerateUnfinishedJob&, const GenerateUnfinishedJob&) = default;
};

// A medium date with a short time; the locale's words for today and yesterday.
QString relativeDateText(const QDateTime& date, const QDateTime& now, const HistoryCalendar& calendar);

// "Waiting" (with the size), "Loading model…", "Generating…", "Step s of t", "Finishing…", or
// nothing for a failed job: a live job's line in the sidebar's queue.
QString queueStatusText(const GenerationJob& job);
// The live canvas's status line: as above, without the size of a waiting job.
QString progressLabel(const GenerationJobStatus& status);
// The job's own label: its waiting text while its backend waits to reach it, else progressLabel.
QString jobProgressLabel(const GenerationJob& job);

// Parts joined by " · ", absent and empty parts dropped.
QString joinedParts(std::initializer_list<std::optional<QString>> parts);

}  // namespace vardel
