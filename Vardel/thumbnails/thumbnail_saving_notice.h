#pragma once

// What the windows hear of the thumbnail store's saving: a signal when thumbnails stop being saved
// (once for each time they stop, with the sentence a window shows) and one when they are saved
// again. Fed from any thread; the signals come on the notice's own thread (the GUI thread).

#include "Vardel/thumbnails/thumbnail_store.h"

#include <QObject>
#include <QString>

#include <optional>

namespace vardel {

class ThumbnailSavingNotice : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // From any thread: the store's saving changed.
    void post(const std::optional<ThumbnailSavingProblem>& problem);
    // On the notice's thread: the sentence of the problem that holds now, none while saving works.
    const std::optional<QString>& problemMessage() const { return message_; }

signals:
    void savingStopped(const QString& message);
    void savingResumed();

private:
    void deliver(const std::optional<ThumbnailSavingProblem>& problem);
    std::optional<QString> message_;
};

}  // namespace vardel
