#include "Vardel/thumbnails/thumbnail_saving_notice.h"

#include "Vardel/support/thread_handover.h"

#include <QPointer>

namespace vardel {

void ThumbnailSavingNotice::post(const std::optional<ThumbnailSavingProblem>& problem) {
    QPointer<ThumbnailSavingNotice> self(this);
    postQueued(this, [self, problem] {
        if (self) self->deliver(problem);
    });
}

void ThumbnailSavingNotice::deliver(const std::optional<ThumbnailSavingProblem>& problem) {
    if (!problem) {
        if (!message_) return;
        message_.reset();
        emit savingResumed();
        return;
    }
    // Another error while thumbnails are not saved (the disk full, then read-only) is the same
    // stop: it is told once.
    if (message_) return;
    message_ = QString::fromStdString(problem->message());
    emit savingStopped(*message_);
}

}  // namespace vardel

#include "moc_thumbnail_saving_notice.cpp"
