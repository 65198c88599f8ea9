#pragma once

// A window's run of task items (upscales and generations started together) as the toolbar's task
// item shows it, and the texts of its pill.

#include "Vardel/generation/generation_job.h"

#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class MediaEntity;
class ObjectContext;

// Pixel width and height of an upscale's source or result.
struct JobRunSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const JobRunSize&, const JobRunSize&) = default;
};

struct JobRunItem {
    enum class Phase { waiting, running, done, failed };
    struct Upscale {
        std::string sourcePath;
        std::optional<QUuid> sourceMediaID;
        JobRunSize sourceSize;
        JobRunSize outputSize;
        friend bool operator==(const Upscale&, const Upscale&) = default;
    };

    QUuid id;  // the id of the item's generation job
    std::string title;
    std::optional<Upscale> upscale;
    std::optional<std::string> outputSubfolder;
    Phase phase = Phase::waiting;
    std::optional<std::string> outputPath;

    bool isUpscale() const { return upscale.has_value(); }
    bool isUnfinished() const { return phase == Phase::waiting || phase == Phase::running; }
    friend bool operator==(const JobRunItem&, const JobRunItem&) = default;
};

struct JobRunPill {
    std::string text;
    bool isDone = false;
    friend bool operator==(const JobRunPill&, const JobRunPill&) = default;
};

// None for no items; "Done" when every item is done or failed; else the progress text.
std::optional<JobRunPill> jobRunSummary(const std::vector<JobRunItem>& items);
// "current of count": current is one more than the done or failed items, at most count.
std::string jobRunProgressText(const std::vector<JobRunItem>& items);
// The fraction times 100, rounded half away from zero, and "%".
std::string percentText(double fraction);
// The text with every character that is a number replaced by "0".
std::string digitWidthTemplate(const std::string& text);

class JobRunModel : public QObject {
    Q_OBJECT
public:
    // The run's project, whose saved outputs outputMedia() looks up in context.
    JobRunModel(ObjectContext* context, std::optional<QUuid> projectID, QObject* parent = nullptr)
        : QObject(parent), context_(context), projectID_(projectID) {}

    const std::vector<JobRunItem>& run() const { return run_; }
    void setRun(std::vector<JobRunItem> items);

    bool holdsToolbarItem() const { return holdsToolbarItem_; }
    bool showsDone = false;
    bool isPopoverOpen = false;

    // Recomputes holdsToolbarItem: false for an empty run or while an item is waiting or running;
    // otherwise showsDone, or else isPopoverOpen.
    void updateToolbarPresence();

    // The record of the item's saved output in the run's project, or null.
    std::shared_ptr<MediaEntity> outputMedia(const JobRunItem& item) const;

    // The generation job behind an item (its status and progress), set by whatever keeps the run
    // in step with the generation service; none without it.
    std::function<std::optional<GenerationJob>(const QUuid&)> jobLookup;
    std::optional<GenerationJob> job(const QUuid& id) const { return jobLookup ? jobLookup(id) : std::nullopt; }
    // Tells the run's views that the jobs behind it changed (a step of progress, too).
    void announceJobs() { emit jobsChanged(); }

signals:
    void runChanged();
    void toolbarPresenceChanged();
    void jobsChanged();

private:
    ObjectContext* context_;
    std::optional<QUuid> projectID_;
    std::vector<JobRunItem> run_;
    bool holdsToolbarItem_ = false;
};

}  // namespace vardel
