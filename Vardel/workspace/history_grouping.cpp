/*
 * Sorts history rows into date buckets and cuts each bucket into runs of neighbouring rows with
 * the same prompt. historyGroups drives this: grouped asks a BucketClock where each row belongs,
 * promptRuns finds the cuts, and the run's constructor derives its title and shared model. Prompts
 * and labels are compared as views into the rows or into a buffer of the caller, so rows must stay
 * alive and unchanged during a call. The remaining functions derive single facts from a row, such
 * as its size text.
 */
#include "Vardel/workspace/history_grouping.h"
#include "Vardel/support/date_text.h"

#include "Vardel/store/schema/generation_history_entity.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace vardel {

namespace {

// Matches ASCII white space only, whatever the locale; bytes of multi-byte UTF-8 characters are
// above this range and never match.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The zone decides the day: 23:30 UTC already belongs to the next date in a zone two hours ahead.
QDate localDate(const QDateTime& at, const QTimeZone& zone) { return at.toTimeZone(zone).date(); }

// A text attribute as the entity's accessor reads it (a number as its digits, bytes as they are),
// without a copy where the value is text or bytes; null reads as empty. buffer holds the digits.
std::string_view textOf(const GenerationHistoryEntity& entry, int attribute, std::string& buffer) {
    // The returned view holds only while the row keeps this value and, for a number, until buffer
    // is written again.
    const Value& value = entry.value(attribute);
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* b = std::get_if<Blob>(&value)) return b->bytes;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        buffer = std::to_string(*i);
        return buffer;
    }
    return {};
}

std::string_view trimmedView(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    // Unicode line and paragraph separators and the no-break space count as white space too.
    const auto strip = [&](std::string_view mark) {
        // Repeats until neither end matches, because the same mark may occur several times in a
        // row.
        bool changed = true;
        while (changed) {
            changed = false;
            if (end - begin >= mark.size() && text.substr(begin, mark.size()) == mark) {
                begin += mark.size();
                changed = true;
            }
            // The length is checked again because the front may just have moved. For a text of a
            // single mark the first test leaves nothing, and this one then fails instead of moving
            // end before begin.
            if (end - begin >= mark.size() && text.substr(end - mark.size(), mark.size()) == mark) {
                end -= mark.size();
                changed = true;
            }
        }
    };
    for (std::string_view mark : {"\u00A0", "\u2028", "\u2029", "\u3000"}) strip(mark);
    return text.substr(begin, end - begin);
}

// The entry's trimmed prompt summary (empty when it has none).
std::string_view promptKey(const GenerationHistoryEntity& entry, std::string& buffer) {
    return trimmedView(textOf(entry, GenerationHistoryEntity::aPromptSummary, buffer));
}

// What modelLabel gives, as a view into the entry or a constant.
std::string_view modelLabelView(const GenerationHistoryEntity& entry, std::string& buffer) {
    static constexpr std::string_view comfy = "ComfyUI";
    // The provider's view is finished with after this comparison, so the template name below may
    // reuse the buffer.
    if (textOf(entry, GenerationHistoryEntity::aProvider, buffer) == comfy) return comfy;
    return textOf(entry, GenerationHistoryEntity::aTemplateName, buffer);
}

}  // namespace

std::string trimmedText(const std::string& text) { return std::string(trimmedView(text)); }

GenerateHistoryDateGroup GenerateHistoryDateGroup::month(QDateTime start) {
    GenerateHistoryDateGroup group(Kind::month);
    // Filled for months only; other kinds leave it unset, and the equality operator ignores it for
    // them. Two month buckets are equal only when their starts are, so callers must pass the exact
    // first instant.
    group.monthStart_ = std::move(start);
    return group;
}

GenerateHistoryDateGroup GenerateHistoryDateGroup::of(const std::optional<QDateTime>& createdAt, const QDateTime& now,
                                                      const HistoryCalendar& calendar) {
    if (!createdAt || !createdAt->isValid()) return undated();
    // A date in the future counts as today; without this, tomorrow's date could land in "Earlier
    // this week".
    if (*createdAt >= now) return today();
    const QDate day = localDate(*createdAt, calendar.zone);
    const QDate nowDay = localDate(now, calendar.zone);
    if (day == nowDay) return today();
    if (day == nowDay.addDays(-1)) return yesterday();
    // Days since the week began, with Monday as 1 and Sunday as 7. On a Wednesday with weeks
    // starting on Sunday, (3 - 7 + 7) % 7 gives 3. Adding 7 keeps the remainder from going
    // negative.
    const int offset = (nowDay.dayOfWeek() - static_cast<int>(calendar.firstDayOfWeek) + 7) % 7;
    const QDate weekStart = nowDay.addDays(-offset);
    // Today and yesterday were taken above, so when the week began on either of them this bucket
    // stays empty.
    if (day >= weekStart && day < weekStart.addDays(7)) return earlierThisWeek();
    // Anything before this week goes here, even in the current month: with now on 20 June, 3 June
    // falls under June.
    return month(QDateTime(QDate(day.year(), day.month(), 1), QTime(0, 0), calendar.zone));
}

QString GenerateHistoryDateGroup::title(const HistoryCalendar& calendar) const {
    switch (kind_) {
    case Kind::today: return QStringLiteral("Today");
    case Kind::yesterday: return QStringLiteral("Yesterday");
    case Kind::earlierThisWeek: return QStringLiteral("Earlier this week");
    case Kind::undated: return QStringLiteral("Earlier");
    case Kind::month: {
        // Read in the calendar's zone, which must be the one used for grouping: midnight on 1 June
        // in a zone ahead of UTC is still 31 May in UTC.
        const QDate d = monthStart_.toTimeZone(calendar.zone).date();
        return calendar.locale.standaloneMonthName(d.month(), QLocale::LongFormat) + QLatin1Char(' ') +
               QString::number(d.year());
    }
    }
    return {};
}

std::optional<QString> GenerateHistoryDateGroup::timeLabel(const std::optional<QDateTime>& date,
                                                           const HistoryCalendar& calendar) const {
    // Rows that were put in the undated bucket end here, as they have no valid date.
    if (!date || !date->isValid()) return std::nullopt;
    const QDateTime local = date->toTimeZone(calendar.zone);
    switch (kind_) {
    case Kind::today:
    case Kind::yesterday: return shortTimeText(local.time(), calendar.locale);
    case Kind::earlierThisWeek: return calendar.locale.dayName(local.date().dayOfWeek(), QLocale::ShortFormat);
    case Kind::month:
    case Kind::undated:
        return calendar.locale.monthName(local.date().month(), QLocale::ShortFormat) + QLatin1Char(' ') +
               QString::number(local.date().day());
    }
    return std::nullopt;
}

namespace {

// The day boundaries of "now" as instants, worked out once per grouping, so that each entry is
// placed by comparing numbers; only an entry of an older month than the last one met asks the
// calendar again.
class BucketClock {
public:
    // The calendar is kept by reference and must outlive the clock.
    BucketClock(const QDateTime& now, const HistoryCalendar& calendar) : now_(now), calendar_(calendar) {
        const QDate today = localDate(now, calendar.zone);
        nowMs_ = now.toMSecsSinceEpoch();
        todayStart_ = startOf(today);
        // Midnight is looked up from the calendar date rather than by subtracting 24 hours, since
        // a day with a clock change lasts 23 or 25.
        yesterdayStart_ = startOf(today.addDays(-1));
        const int offset = (today.dayOfWeek() - static_cast<int>(calendar.firstDayOfWeek) + 7) % 7;
        weekStart_ = startOf(today.addDays(-offset));
    }

    GenerateHistoryDateGroup bucket(const std::optional<QDateTime>& createdAt) {
        // These tests must place a date as GenerateHistoryDateGroup::of does; a changed rule has
        // to be changed in both.
        if (!createdAt || !createdAt->isValid()) return GenerateHistoryDateGroup::undated();
        const qint64 at = createdAt->toMSecsSinceEpoch();
        if (at >= nowMs_ || at >= todayStart_) return GenerateHistoryDateGroup::today();
        // The bounds are tested from newest to oldest, so a lower bound is enough for each bucket.
        if (at >= yesterdayStart_) return GenerateHistoryDateGroup::yesterday();
        if (at >= weekStart_) return GenerateHistoryDateGroup::earlierThisWeek();
        // The month's range includes its first instant and excludes the next month's. Rows in date
        // order work out each month once; rows out of order still get the right month, only with
        // more calendar work.
        if (month_ && at >= monthFrom_ && at < monthTo_) return *month_;
        const QDate day = localDate(*createdAt, calendar_.zone);
        const QDate first(day.year(), day.month(), 1);
        month_ = GenerateHistoryDateGroup::month(QDateTime(first, QTime(0, 0), calendar_.zone));
        monthFrom_ = startOf(first);
        // Stored together with month_, so the cached bucket and its bounds always match. Adding a
        // month to the first day also carries December into January.
        monthTo_ = startOf(first.addMonths(1));
        return *month_;
    }

private:
    qint64 startOf(const QDate& day) const { return QDateTime(day, QTime(0, 0), calendar_.zone).toMSecsSinceEpoch(); }

    QDateTime now_;
    const HistoryCalendar& calendar_;
    qint64 nowMs_ = 0, todayStart_ = 0, yesterdayStart_ = 0, weekStart_ = 0;
    std::optional<GenerateHistoryDateGroup> month_;
    qint64 monthFrom_ = 0, monthTo_ = 0;
};

}  // namespace

std::vector<std::pair<GenerateHistoryDateGroup, std::vector<HistoryEntry>>> GenerateHistoryDateGroup::grouped(
    const std::vector<HistoryEntry>& entries, const QDateTime& now, const HistoryCalendar& calendar) {
    std::vector<std::pair<GenerateHistoryDateGroup, std::vector<HistoryEntry>>> out;
    BucketClock clock(now, calendar);
    // Entries come newest first, so the bucket of an entry is nearly always the last one opened.
    for (const auto& entry : entries) {
        // Entries must not be null: they are dereferenced without a check.
        const auto group = clock.bucket(entry->createdAt());
        // All open buckets are searched, so a row out of order joins its existing bucket instead
        // of opening a second one.
        auto it = std::find_if(out.rbegin(), out.rend(), [&](const auto& p) { return p.first == group; });
        if (it == out.rend()) {
            out.emplace_back(group, std::vector<HistoryEntry>{entry});
        } else {
            it->second.push_back(entry);
        }
    }
    const auto undated = std::find_if(out.begin(), out.end(),
                                      [](const auto& p) { return p.first.kind() == Kind::undated; });
    // Moves the undated bucket to the end and keeps the order of the others: Today, Earlier, June
    // becomes Today, June, Earlier.
    if (undated != out.end()) std::rotate(undated, undated + 1, out.end());
    return out;
}

GenerateHistoryPromptRun::GenerateHistoryPromptRun(std::vector<HistoryEntry> runEntries)
    : entries(std::move(runEntries)) {
    // An empty run keeps an empty title and no model; the code below needs a first entry.
    if (entries.empty()) return;
    title = promptTitle(*entries.front());
    // Two buffers are needed: the first label may point into its buffer and would be overwritten
    // if the comparisons used the same one.
    std::string firstBuffer, buffer;
    const std::string_view first = modelLabelView(*entries.front(), firstBuffer);
    const bool shared = std::all_of(entries.begin() + 1, entries.end(),
                                    [&](const HistoryEntry& e) { return modelLabelView(*e, buffer) == first; });
    // Copied into a string, because the view may point into a local buffer.
    if (shared) model = std::string(first);
}

std::optional<QUuid> GenerateHistoryPromptRun::identity() const {
    if (entries.empty()) return std::nullopt;
    // Follows the front entry, so a newer row with the same prompt placed ahead of it changes the
    // run's identity.
    return entries.front()->id();
}

std::optional<std::string> GenerateHistoryPromptRun::sharedSize() const {
    // A missing size is a value of its own here: one row with a size and one without make two
    // values, so nothing is shared. The search stops at the second value.
    std::set<std::optional<std::string>> sizes;
    for (const auto& e : entries) {
        sizes.insert(generationSizeText(entryValues(*e)));
        if (sizes.size() > 1) return std::nullopt;
    }
    if (sizes.size() != 1) return std::nullopt;
    return *sizes.begin();
}

std::vector<GenerateHistoryPromptRun> promptRuns(const std::vector<HistoryEntry>& entries) {
    // Where each run begins; the keys are views into the entries, which outlive this call.
    std::vector<std::size_t> starts;
    std::string previousBuffer, buffer;
    std::string_view previous;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view key = promptKey(*entries[i], buffer);
        // A row with an empty prompt always starts a run, even after another empty one. Prompts A,
        // A, empty, empty, B, A start runs at 0, 2, 3, 4 and 5.
        if (i == 0 || key.empty() || key != previous) starts.push_back(i);
        // A key made from a number lives in the buffer that the next entry reuses.
        if (std::holds_alternative<std::int64_t>(entries[i]->value(GenerationHistoryEntity::aPromptSummary))) {
            // The digits are copied first and the view then pointed at the copy, so the next key
            // cannot overwrite what it is compared with.
            previousBuffer = buffer;
            previous = previousBuffer;
        } else {
            previous = key;
        }
    }
    std::vector<GenerateHistoryPromptRun> out;
    out.reserve(starts.size());
    for (std::size_t r = 0; r < starts.size(); ++r) {
        // A run ends where the next begins, the last one at the end of the entries: starts 0, 2
        // and 3 among five entries give lengths 2, 1 and 2.
        const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : entries.size();
        const auto from = entries.begin() + static_cast<std::ptrdiff_t>(starts[r]);
        out.emplace_back(std::vector<HistoryEntry>(from, entries.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return out;
}

std::vector<GenerateHistoryGroup> historyGroups(const std::vector<HistoryEntry>& entries, const QDateTime& now,
                                                const HistoryCalendar& calendar) {
    std::vector<GenerateHistoryGroup> out;
    for (auto& [group, members] : GenerateHistoryDateGroup::grouped(entries, now, calendar)) {
        // Must run before members is moved into the group on the next line.
        auto runs = promptRuns(members);
        out.push_back(GenerateHistoryGroup{group, std::move(members), std::move(runs)});
    }
    return out;
}

bool isAlive(const GenerationHistoryEntity& entry) {
    return !entry.isDeleted() && entry.managedObjectContext() != nullptr;
}

// The null check comes first, so this overload accepts an empty pointer.
bool isAlive(const HistoryEntry& entry) { return entry && isAlive(*entry); }

std::string promptTitle(const GenerationHistoryEntity& entry) {
    const std::string trimmed = trimmedText(entry.promptSummary().value_or(std::string()));
    // A prompt of white space alone also falls back to the template name, which is not trimmed.
    return trimmed.empty() ? entry.templateName() : trimmed;
}

std::string modelLabel(const GenerationHistoryEntity& entry) {
    // modelLabelView applies the same rule without copying; the two must stay in step.
    return entry.provider() == "ComfyUI" ? std::string("ComfyUI") : entry.templateName();
}

std::optional<GenerationValues> entryValues(const GenerationHistoryEntity& entry) {
    const auto parameters = entry.parameters();
    if (!parameters) return std::nullopt;
    GenerationValues values;
    for (const auto& [key, json] : *parameters) {
        // Caught per key, so one value that cannot be converted does not lose the others.
        try {
            values.emplace(key, comfyui::AnyCodableValue::fromJSON(json));
        } catch (const std::exception&) {
            // A null (or a value holding one) has no case here: the key is left out.
        }
    }
    return values;
}

std::optional<std::string> generationSizeText(const std::optional<GenerationValues>& values) {
    if (!values) return std::nullopt;
    const auto w = values->find("width");
    const auto h = values->find("height");
    if (w == values->end() || h == values->end()) return std::nullopt;
    const auto* width = w->second.asInt();
    const auto* height = h->second.asInt();
    // Both sides must be present as integers and positive: 1024 and 768 give "1024 × 768", while a
    // width of 0 gives none.
    if (!width || !height || *width < 1 || *height < 1) return std::nullopt;
    return std::to_string(*width) + " \u00D7 " + std::to_string(*height);
}

}  // namespace vardel
