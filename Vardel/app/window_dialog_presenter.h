#pragma once

// Shows a project window's confirmations and alerts through the shell's dialogs and carries out
// what the user chose. Each presentation has its own serial and keeps its own copy of what it
// names: the button of a dialog acts on the values captured when that dialog opened, never on
// whatever the window asks later. A presentation that a newer one replaced, or that was already
// answered, does nothing; items that were deleted meanwhile are left out, and a dialog whose
// items are all gone does nothing. No widgets here; the dialogs are the window's or a test's.

#include "Vardel/app/app_alert.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/app/dialog_texts.h"

#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class ShellDialogs;

// What a project window does for its dialogs.
class WindowDialogActions {
public:
    virtual ~WindowDialogActions() = default;
    virtual QUuid activeProjectID() const = 0;
    // The media record's path relative to the project folder; none when it is gone.
    virtual std::optional<std::string> mediaPath(const QUuid& id) const = 0;
    virtual void requestRelink() = 0;
    virtual void removeProject(const QUuid& projectID) = 0;
    virtual void moveMediaToTrash(const std::vector<QUuid>& ids, const std::optional<QUuid>& keeperID,
                                  bool resolvingDuplicates) = 0;
    virtual void moveFolderToTrash(const std::string& subfolderPath, const QUuid& projectID) = 0;
    virtual void applyFileMetadataRevert(const std::vector<QUuid>& ids, const MetadataFieldSet& fields) = 0;
    // The dialog of the presentation went away: the window clears its request.
    virtual void confirmationClosed() {}
    virtual void alertClosed() {}
};

class WindowDialogPresenter {
public:
    WindowDialogPresenter(ShellDialogs& dialogs, WindowDialogActions& actions);
    ~WindowDialogPresenter();

    // Presents the confirmation; returns the presentation's serial.
    std::uint64_t showConfirmation(const AppConfirmation& confirmation);
    std::uint64_t showAlert(const AppAlert& alert);
    // The serial of the presentation on screen; 0 when none.
    std::uint64_t current() const { return current_; }

private:
    void confirmed(const AppConfirmation& confirmation);
    void chose(AlertChoice choice);

    ShellDialogs& dialogs_;
    WindowDialogActions& actions_;
    std::uint64_t next_ = 0;
    std::uint64_t current_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
