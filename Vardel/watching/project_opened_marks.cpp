/*
 * A mutex-guarded set of project IDs: marking one twice leaves a single entry, and taking tests
 * and removes under one lock, so concurrent takers cannot both get true.
 */
#include "Vardel/watching/project_opened_marks.h"

namespace vardel {

ProjectOpenedMarks& ProjectOpenedMarks::shared() {
    static ProjectOpenedMarks marks;
    return marks;
}

void ProjectOpenedMarks::markOpened(const QUuid& projectID) {
    std::lock_guard lock(mutex_);
    marks_.insert(projectID);
}

bool ProjectOpenedMarks::takeOpenedMark(const QUuid& projectID) {
    std::lock_guard lock(mutex_);
    return marks_.remove(projectID);
}

bool ProjectOpenedMarks::isMarked(const QUuid& projectID) const {
    std::lock_guard lock(mutex_);
    return marks_.contains(projectID);
}

}  // namespace vardel
