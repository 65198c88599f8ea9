/*
 * Reads an ended run back from its history row and words it for display, along with the status
 * lines of live jobs. GenerateJobOutcome::of() classifies the row, GenerateUnfinishedJob::of()
 * adds the title, date, model and size, and the text methods then work from that record without
 * going back to the row. Live jobs take another path: queueStatusText() and jobProgressLabel() put
 * a waiting text first and otherwise fall back on progressLabel().
 */
#include "Vardel/workspace/job_outcome.h"
#include "Vardel/support/date_text.h"

#include "Vardel/store/schema/generation_history_entity.h"

namespace vardel {

// The cancelled test comes first, so it wins over the status text. After it, any status other than
// "completed" counts as failed.
GenerateJobOutcome GenerateJobOutcome::of(const GenerationHistoryEntity& entry) {
    GenerateJobOutcome outcome;
    if (entry.isCancelled()) {
        outcome.kind = Kind::cancelled;
        const auto values = entryValues(entry).value_or(GenerationValues{});
        const auto step = values.find("cancelledAtStep");
        // The total is looked up only once a step is found, which keeps the rule that a total
        // never stands without a step.
        if (step != values.end() && step->second.asInt()) {
            outcome.step = static_cast<int>(*step->second.asInt());
            const auto total = values.find("cancelledOfSteps");
            if (total != values.end() && total->second.asInt()) outcome.total = static_cast<int>(*total->second.asInt());
        }
        return outcome;
    }
    if (entry.status() == "completed") {
        outcome.kind = entry.outputPaths().empty() ? Kind::noOutput : Kind::finished;
        return outcome;
    }
    outcome.kind = Kind::failed;
    outcome.reason = trimmedText(entry.errorMessage().value_or(std::string()));
    // A missing message and one of blanks alone both end up here, so a failed outcome made by this
    // method always has a reason.
    if (outcome.reason.empty()) outcome.reason = "Unknown error";
    return outcome;
}

GenerateUnfinishedJob GenerateUnfinishedJob::of(const GenerationHistoryEntity& entry) {
    GenerateUnfinishedJob job;
    job.id = entry.id();
    job.outcome = GenerateJobOutcome::of(entry);
    job.title = promptTitle(entry);
    job.createdAt = entry.createdAt();
    job.model = modelLabel(entry);
    const auto values = entryValues(entry);
    job.size = generationSizeText(values);
    job.savedCount = static_cast<int>(entry.outputPaths().size());
    // The same test as hasReusableSettings(), made on the dictionary already read for the size.
    job.canReuseSettings = values && !values->empty();
    return job;
}

QString GenerateUnfinishedJob::explanation() const {
    QString text;
    switch (outcome.kind) {
    case GenerateJobOutcome::Kind::failed: {
        text = QString::fromStdString(outcome.reason);
        // Closes the reason as a sentence, because the size sentence may follow: "Out of memory"
        // gains a full stop, "Out of memory!" stays as it is.
        if (text.isEmpty() || !(text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('!')) ||
                                text.endsWith(QLatin1Char('?'))))
            text += QLatin1Char('.');
        break;
    }
    case GenerateJobOutcome::Kind::cancelled:
        // Tests presence and not value, so a recorded step 0 reads "at step 0" and only a missing
        // one reads as cancelled before the start.
        if (!outcome.step)
            text = QStringLiteral("It was cancelled before its steps started.");
        else if (!outcome.total)
            text = QStringLiteral("It was cancelled at step %1.").arg(*outcome.step);
        else
            text = QStringLiteral("It was cancelled at step %1 of %2.").arg(*outcome.step).arg(*outcome.total);
        break;
    case GenerateJobOutcome::Kind::finished:
    case GenerateJobOutcome::Kind::noOutput: text = QStringLiteral("The generation ended without saving a file."); break;
    }
    // Without a size the model is left out too. Both texts go into one arg() call, so a "%2"
    // inside the first is not taken for a placeholder.
    if (size)
        text += QStringLiteral(" The job asked for %1 with %2.")
                    .arg(QString::fromStdString(*size), QString::fromStdString(model));
    return text;
}

QString GenerateUnfinishedJob::subtitle(const QDateTime& now, const HistoryCalendar& calendar) const {
    QString text = QString::fromStdString(title);
    if (createdAt) text += QStringLiteral(" \u00B7 ") + relativeDateText(*createdAt, now, calendar);
    return text;
}

QString GenerateUnfinishedJob::savedFilesNote() const {
    if (savedCount == 0) return QStringLiteral("No file was saved, so there is nothing to show in Library.");
    if (savedCount == 1) return QStringLiteral("1 file saved before it stopped is in Library.");
    return QStringLiteral("%1 files saved before it stopped are in Library.").arg(savedCount);
}

// Finished and noOutput share the last headline, just as they share one explanation.
QString GenerateUnfinishedJob::headline() const {
    switch (outcome.kind) {
    case GenerateJobOutcome::Kind::failed: return QStringLiteral("Generation failed");
    case GenerateJobOutcome::Kind::cancelled: return QStringLiteral("Generation cancelled");
    default: return QStringLiteral("No file was saved");
    }
}

// Compares calendar days in the calendar's zone, not elapsed hours: a run from 23:50 seen at 00:10
// is "Yesterday", though only 20 minutes old. Other days, future ones included, are written out in
// the form "Mar 5, 2024 at" plus the time.
QString relativeDateText(const QDateTime& date, const QDateTime& now, const HistoryCalendar& calendar) {
    const QDateTime local = date.toTimeZone(calendar.zone);
    const QDate day = local.date();
    const QDate today = now.toTimeZone(calendar.zone).date();
    const QString time = shortTimeText(local.time(), calendar.locale);
    QString dayText;
    if (day == today)
        dayText = QStringLiteral("Today");
    else if (day == today.addDays(-1))
        dayText = QStringLiteral("Yesterday");
    else
        dayText = calendar.locale.monthName(day.month(), QLocale::ShortFormat) + QLatin1Char(' ') +
                  QString::number(day.day()) + QStringLiteral(", ") + QString::number(day.year());
    return dayText + QStringLiteral(" at ") + time;
}

QString progressLabel(const GenerationJobStatus& status) {
    switch (status.kind()) {
    case GenerationJobStatus::Kind::queued: return QStringLiteral("Waiting");
    case GenerationJobStatus::Kind::loadingModel: return QStringLiteral("Loading model\u2026");
    case GenerationJobStatus::Kind::running:
        // A total below 1 means there is no count to show, so the wording falls back to the
        // general one and "Step 0 of 0" never appears.
        if (status.total() >= 1) return QStringLiteral("Step %1 of %2").arg(status.step()).arg(status.total());
        return QStringLiteral("Generating\u2026");
    case GenerationJobStatus::Kind::completed: return QStringLiteral("Finishing\u2026");
    case GenerationJobStatus::Kind::failed: return {};
    }
    return {};
}

QString jobProgressLabel(const GenerationJob& job) {
    // The waiting text counts only while the job is live; one left on an ended job is ignored.
    if (job.waitingText && job.status.isLive()) return QString::fromStdString(*job.waitingText);
    return progressLabel(job.status);
}

// Differs from jobProgressLabel() only for a queued job without a waiting text, which also gets
// its size when that is known.
QString queueStatusText(const GenerationJob& job) {
    if (job.waitingText && job.status.isLive()) return QString::fromStdString(*job.waitingText);
    if (job.status.kind() == GenerationJobStatus::Kind::queued) {
        if (const auto size = generationSizeText(job.resolvedValues))
            return QStringLiteral("Waiting \u00B7 ") + QString::fromStdString(*size);
        return QStringLiteral("Waiting");
    }
    return progressLabel(job.status);
}

// Drops absent and empty parts before joining, so no separator is left dangling: "a", nothing, ""
// and "b" give "a · b".
QString joinedParts(std::initializer_list<std::optional<QString>> parts) {
    QStringList kept;
    for (const auto& part : parts)
        if (part && !part->isEmpty()) kept << *part;
    return kept.join(QStringLiteral(" \u00B7 "));
}

}  // namespace vardel
