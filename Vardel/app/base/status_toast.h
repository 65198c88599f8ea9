#pragma once

// The short message a window shows at its bottom edge after an action, as a value: a move with an
// offer to undo it, a finished upscale with a button that shows the new file, a failure that needs
// no dialog. The window's state holds at most one; components/status_toast.h draws it.

#include <QString>
#include <QUuid>

#include <optional>

namespace vardel {

struct StatusToast {
    struct ShownFile {
        QString path;
        QString name;
        friend bool operator==(const ShownFile&, const ShownFile&) = default;
    };

    QUuid id = QUuid::createUuid();  // every toast is a new one, also with the same text
    QString message;
    bool offersUndo = false;
    std::optional<QString> emphasis;  // shown in bold after the message, one space apart
    bool showsSuccess = false;
    std::optional<ShownFile> shownFile;

    StatusToast() = default;
    StatusToast(QString message, bool offersUndo, std::optional<QString> emphasis, bool showsSuccess,
                std::optional<ShownFile> shownFile);

    // "Moved 3 items to Renders", with undo.
    static StatusToast moved(int count, const QString& folderName);

    friend bool operator==(const StatusToast&, const StatusToast&) = default;
};

}  // namespace vardel
