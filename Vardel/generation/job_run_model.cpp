#include "Vardel/generation/job_run_model.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {
bool isFinished(const JobRunItem& item) { return !item.isUnfinished(); }
}  // namespace

std::string jobRunProgressText(const std::vector<JobRunItem>& items) {
    const auto count = items.size();
    const auto finished = static_cast<std::size_t>(std::count_if(items.begin(), items.end(), isFinished));
    return std::to_string(std::min(finished + 1, count)) + " of " + std::to_string(count);
}

std::optional<JobRunPill> jobRunSummary(const std::vector<JobRunItem>& items) {
    if (items.empty()) return std::nullopt;
    if (std::all_of(items.begin(), items.end(), isFinished)) return JobRunPill{"Done", true};
    return JobRunPill{jobRunProgressText(items), false};
}

std::string percentText(double fraction) { return std::to_string(std::lround(fraction * 100.0)) + "%"; }

std::string digitWidthTemplate(const std::string& text) {
    QString out;
    const QString in = QString::fromStdString(text);
    for (qsizetype i = 0; i < in.size(); ++i) {
        // Whole characters: a surrogate pair is one number or one other character.
        const char32_t scalar = in[i].isHighSurrogate() && i + 1 < in.size() && in[i + 1].isLowSurrogate()
                                    ? QChar::surrogateToUcs4(in[i], in[i + 1])
                                    : in[i].unicode();
        const qsizetype width = scalar > 0xFFFF ? 2 : 1;
        if (QChar::isNumber(scalar)) out += QLatin1Char('0');
        else out += in.mid(i, width);
        i += width - 1;
    }
    return out.toStdString();
}

void JobRunModel::setRun(std::vector<JobRunItem> items) {
    if (items == run_) return;
    run_ = std::move(items);
    emit runChanged();
}

void JobRunModel::updateToolbarPresence() {
    bool holds = false;
    if (!run_.empty() && std::none_of(run_.begin(), run_.end(), [](const JobRunItem& i) { return i.isUnfinished(); }))
        holds = showsDone ? true : isPopoverOpen;
    if (holds == holdsToolbarItem_) return;
    holdsToolbarItem_ = holds;
    emit toolbarPresenceChanged();
}

std::shared_ptr<MediaEntity> JobRunModel::outputMedia(const JobRunItem& item) const {
    if (!context_ || !projectID_ || !item.outputPath) return nullptr;
    return context_->fetchFirst<MediaEntity>(
        Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(*projectID_)),
                          Predicate::compare("relativePath", CompareOp::equal, *item.outputPath)}));
}

}  // namespace vardel

#include "moc_job_run_model.cpp"
