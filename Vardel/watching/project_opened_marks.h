#pragma once

// Projects that were opened (from the picker, the recent-projects menu or a window) and whose
// last-opened date is not stamped yet. A refresh coordinator takes a project's mark once its
// folder is usable, so one opening stamps the date once.

#include <QSet>
#include <QUuid>

#include <mutex>

namespace vardel {

class ProjectOpenedMarks {
public:
    static ProjectOpenedMarks& shared();

    void markOpened(const QUuid& projectID);
    // Removes the mark; true when there was one.
    bool takeOpenedMark(const QUuid& projectID);
    bool isMarked(const QUuid& projectID) const;

private:
    mutable std::mutex mutex_;
    QSet<QUuid> marks_;
};

}  // namespace vardel
