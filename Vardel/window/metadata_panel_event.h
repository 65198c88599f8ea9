#pragma once

// What a project window tells its metadata inspector: write a pending edit, prepare for an undo,
// reload, or show a file's new name.

#include "Vardel/store/schema/metadata_field.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QUuid>

#include <variant>
#include <vector>

namespace vardel {

struct MetadataPanelEvent {
    // Ends a file-name edit; writes a pending edit at once (without undo) when the ids differ from
    // what the inspector shows; then stops its save timer and ends its edit session.
    struct PrepareForUndo {
        QSet<QUuid> ids;
    };
    struct ReloadFromStore {
        MetadataFieldSet revertedFields;
    };
    struct ReloadAfterSingleUndo {
        QUuid imageID;
    };
    struct ReloadAfterBatchUndo {
        std::vector<QUuid> ids;
    };
    struct FileRenamed {
        QUuid mediaID;
        QString fileName;
        QString baseName;
    };
    // Writes a pending debounced edit at once, without an undo step.
    struct SavePendingEditWithoutUndo {};

    using Case = std::variant<PrepareForUndo, ReloadFromStore, ReloadAfterSingleUndo, ReloadAfterBatchUndo, FileRenamed,
                              SavePendingEditWithoutUndo>;
    Case value;

    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }
};

// How a window asks its metadata inspector to write its pending (debounced, unsaved) edit at once.
class PendingEditFlushing {
public:
    virtual ~PendingEditFlushing() = default;
    virtual void commitPendingEdits() = 0;
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::MetadataPanelEvent)
