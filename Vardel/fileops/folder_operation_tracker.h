#pragma once

// The running folder operations (rename, move, trash) of all projects, with the questions asked of
// them: is a path busy, which operation covers a path, does a scan scope touch one. GUI thread.

#include "Vardel/scanning/scan_records.h"

#include <QObject>
#include <QUuid>

#include <optional>
#include <string>
#include <vector>

namespace vardel {

class FolderOperationTracker : public QObject {
    Q_OBJECT
public:
    enum class Kind { renaming, moving, trashing };
    struct Operation {
        QUuid id;
        QUuid projectID;
        Kind kind = Kind::renaming;
        std::vector<std::string> paths;
        friend bool operator==(const Operation&, const Operation&) = default;
    };

    using QObject::QObject;

    const std::vector<Operation>& operations() const { return operations_; }
    // Appends an operation; the caller checked isBusy for its paths right before.
    void begin(const Operation& operation);
    // Removes every entry with the operation's id and sends its project on ended, always.
    void end(const Operation& operation);

    bool isBusy(const std::string& path, const QUuid& projectID) const;
    std::optional<Operation> operation(const std::string& coveringPath, const QUuid& projectID) const;
    bool isBusy(const ScanScope& scope, const QUuid& projectID) const;

Q_SIGNALS:
    void operationsChanged();
    void ended(const QUuid& projectID);

private:
    std::vector<Operation> operations_;
};

}  // namespace vardel
