#pragma once

// The project's generation history as the Generate sidebar lists it: date buckets (Today,
// Yesterday, Earlier this week, one per older month, Earlier for undated rows), prompt runs inside
// each bucket, and the short texts every view of the section shares (an entry's prompt title,
// model label and image size). Pure functions over history rows; "now", the calendar's time zone,
// first weekday and locale are parameters so that midnight, week starts and daylight-saving days
// give the same answer on every machine.

#include "Vardel/generation/generation_job.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vardel {

class GenerationHistoryEntity;

using HistoryEntry = std::shared_ptr<GenerationHistoryEntity>;

// The calendar the buckets are reckoned in.
struct HistoryCalendar {
    QTimeZone zone = QTimeZone::systemTimeZone();
    Qt::DayOfWeek firstDayOfWeek = QLocale().firstDayOfWeek();
    QLocale locale;

    static HistoryCalendar current() { return {}; }
};

class GenerateHistoryDateGroup {
public:
    enum class Kind { today, yesterday, earlierThisWeek, month, undated };

    static GenerateHistoryDateGroup today() { return GenerateHistoryDateGroup(Kind::today); }
    static GenerateHistoryDateGroup yesterday() { return GenerateHistoryDateGroup(Kind::yesterday); }
    static GenerateHistoryDateGroup earlierThisWeek() { return GenerateHistoryDateGroup(Kind::earlierThisWeek); }
    static GenerateHistoryDateGroup undated() { return GenerateHistoryDateGroup(Kind::undated); }
    // The first instant of the month, in the calendar's zone.
    static GenerateHistoryDateGroup month(QDateTime start);

    // The bucket of a creation date.
    static GenerateHistoryDateGroup of(const std::optional<QDateTime>& createdAt, const QDateTime& now,
                                       const HistoryCalendar& calendar);

    Kind kind() const { return kind_; }
    const QDateTime& monthStart() const { return monthStart_; }
    // The section title: "Today", "Yesterday", "Earlier this week", the month and year, "Earlier".
    QString title(const HistoryCalendar& calendar = HistoryCalendar::current()) const;
    // A row's time inside this bucket: the time for today and yesterday, the weekday earlier this
    // week, the day and month otherwise; none without a date.
    std::optional<QString> timeLabel(const std::optional<QDateTime>& date,
                                     const HistoryCalendar& calendar = HistoryCalendar::current()) const;

    // Buckets in order of their first entry, entries in their given order, undated last.
    static std::vector<std::pair<GenerateHistoryDateGroup, std::vector<HistoryEntry>>> grouped(
        const std::vector<HistoryEntry>& entries, const QDateTime& now, const HistoryCalendar& calendar);

    friend bool operator==(const GenerateHistoryDateGroup& a, const GenerateHistoryDateGroup& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::month || a.monthStart_ == b.monthStart_);
    }

private:
    explicit GenerateHistoryDateGroup(Kind kind) : kind_(kind) {}
    Kind kind_;
    QDateTime monthStart_;
};

// Consecutive entries of one bucket with the same trimmed prompt.
struct GenerateHistoryPromptRun {
    std::vector<HistoryEntry> entries;
    std::string title;
    // The model label every entry shares; none when they differ.
    std::optional<std::string> model;

    explicit GenerateHistoryPromptRun(std::vector<HistoryEntry> runEntries);
    // The first entry's id; none for an empty run.
    std::optional<QUuid> identity() const;
    // The size text every entry shares (an entry without one counts as one value).
    std::optional<std::string> sharedSize() const;
};

struct GenerateHistoryGroup {
    GenerateHistoryDateGroup group;
    std::vector<HistoryEntry> entries;
    std::vector<GenerateHistoryPromptRun> runs;
};

// A row of the history sidebar: a live job of the queue or a stored entry.
struct GenerateHistoryRowID {
    enum class Kind { job, entry };
    Kind kind = Kind::entry;
    QUuid id;

    static GenerateHistoryRowID job(const QUuid& id) { return {Kind::job, id}; }
    static GenerateHistoryRowID entry(const QUuid& id) { return {Kind::entry, id}; }
    friend bool operator==(const GenerateHistoryRowID&, const GenerateHistoryRowID&) = default;
};

// The prompt runs of one bucket's entries.
std::vector<GenerateHistoryPromptRun> promptRuns(const std::vector<HistoryEntry>& entries);
// Buckets with their runs.
std::vector<GenerateHistoryGroup> historyGroups(const std::vector<HistoryEntry>& entries, const QDateTime& now,
                                                const HistoryCalendar& calendar);

// Not deleted and still held by a context.
bool isAlive(const GenerationHistoryEntity& entry);
bool isAlive(const HistoryEntry& entry);
// The trimmed prompt summary, else the template name as stored.
std::string promptTitle(const GenerationHistoryEntity& entry);
// "ComfyUI" for ComfyUI rows, else the template name.
std::string modelLabel(const GenerationHistoryEntity& entry);
// The entry's stored parameters as values; none when absent or not a JSON object (a value the
// values cannot hold, such as null, is left out).
std::optional<GenerationValues> entryValues(const GenerationHistoryEntity& entry);
// "W × H" of integer width and height of at least 1; none otherwise.
std::optional<std::string> generationSizeText(const std::optional<GenerationValues>& values);

// Text trimmed of whitespace and line breaks at both ends.
std::string trimmedText(const std::string& text);

}  // namespace vardel
