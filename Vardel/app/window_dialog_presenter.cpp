/*
 * Turns confirmations and alerts into dialog texts, presents them and routes the pressed button to
 * the window's actions. Each presentation takes a new serial, and its callback acts only while
 * that serial is current. An alert's choice may lead on to a confirmation, which goes through the
 * same path under its own serial.
 */
#include "Vardel/app/window_dialog_presenter.h"

#include "Vardel/app/shell_dialogs.h"

#include <variant>

namespace vardel {

WindowDialogPresenter::WindowDialogPresenter(ShellDialogs& dialogs, WindowDialogActions& actions)
    : dialogs_(dialogs), actions_(actions) {}

// Callbacks may outlast the presenter. They hold this flag weakly and check it before touching any
// member.
WindowDialogPresenter::~WindowDialogPresenter() { *alive_ = false; }

std::uint64_t WindowDialogPresenter::showConfirmation(const AppConfirmation& confirmation) {
    // Counting starts at 1, which leaves 0 free to mean that nothing is on screen.
    const std::uint64_t serial = ++next_;
    current_ = serial;
    const DialogText text = confirmationDialog(confirmation, [this](const QUuid& id) { return actions_.mediaPath(id); });
    // Shared rather than captured by value, so that all copies of the callback see the first
    // answer and a second call does nothing.
    auto answered = std::make_shared<bool>(false);
    dialogs_.present(text, [this, alive = std::weak_ptr<bool>(alive_), serial, answered, captured = confirmation,
                            buttons = text.buttons](std::optional<std::size_t> button) {
        auto live = alive.lock();
        if (!live || !*live || *answered) return;
        *answered = true;
        // With serials 1 and 2 shown in turn, an answer to 1 finds current_ at 2 and ends here,
        // without reporting a close that would clear the newer request.
        if (serial != current_) return;
        // Cleared, and the close reported, before the action runs: an action that opens another
        // dialog would otherwise have its new state wiped afterwards.
        current_ = 0;
        actions_.confirmationClosed();
        // A dialog closed without a button, an index out of range or a button of another role only
        // closes. The destructive role alone carries the action out.
        if (button && *button < buttons.size() && buttons[*button].role == DialogButton::Role::destructive)
            confirmed(captured);
    });
    return serial;
}

std::uint64_t WindowDialogPresenter::showAlert(const AppAlert& alert) {
    const std::uint64_t serial = ++next_;
    current_ = serial;
    AlertDialog shown = alertDialog(alert);
    auto answered = std::make_shared<bool>(false);
    dialogs_.present(shown.dialog, [this, alive = std::weak_ptr<bool>(alive_), serial, answered,
                                    choices = shown.choices](std::optional<std::size_t> button) {
        auto live = alive.lock();
        if (!live || !*live || *answered) return;
        *answered = true;
        if (serial != current_) return;
        current_ = 0;
        actions_.alertClosed();
        // The choice may present a confirmation at once. For alert 1 that sets current_ to 2,
        // which stays because the reset to 0 came earlier.
        if (button && *button < choices.size()) chose(choices[*button]);
    });
    return serial;
}

void WindowDialogPresenter::chose(AlertChoice choice) {
    switch (choice) {
    case AlertChoice::relinkFolder: actions_.requestRelink(); break;
    case AlertChoice::removeProject:
        // The active project is read when the button is pressed and then fixed in the
        // confirmation, so switching projects while that is open does not change what gets
        // removed.
        showConfirmation(AppConfirmation{AppConfirmation::RemoveProject{actions_.activeProjectID()}});
        break;
    case AlertChoice::dismiss: break;
    }
}

void WindowDialogPresenter::confirmed(const AppConfirmation& confirmation) {
    // Items deleted since the dialog opened are left out; with none left nothing happens.
    const auto existing = [this](const std::vector<QUuid>& ids) {
        // Keeps the original order; an empty result tells the caller to skip its action.
        std::vector<QUuid> left;
        for (const QUuid& id : ids)
            if (actions_.mediaPath(id)) left.push_back(id);
        return left;
    };
    if (const auto* c = confirmation.as<AppConfirmation::RemoveProject>()) {
        actions_.removeProject(c->projectID);
    } else if (const auto* c = confirmation.as<AppConfirmation::TrashImage>()) {
        if (auto ids = existing({c->id}); !ids.empty()) actions_.moveMediaToTrash(ids, std::nullopt, false);
    } else if (const auto* c = confirmation.as<AppConfirmation::TrashImages>()) {
        if (auto ids = existing(c->ids); !ids.empty()) actions_.moveMediaToTrash(ids, std::nullopt, false);
    } else if (const auto* c = confirmation.as<AppConfirmation::TrashDuplicates>()) {
        // The kept file must still be there, or the group would lose every copy.
        if (c->keptID && !actions_.mediaPath(*c->keptID)) return;
        // The keeper is passed along and the last argument marks the call as resolving duplicates,
        // unlike the plain trash cases above.
        if (auto ids = existing(c->trashIDs); !ids.empty()) actions_.moveMediaToTrash(ids, c->keptID, true);
    } else if (const auto* c = confirmation.as<AppConfirmation::TrashFolder>()) {
        actions_.moveFolderToTrash(c->path, c->projectID);
    } else if (const auto* c = confirmation.as<AppConfirmation::RevertFileMetadata>()) {
        if (auto ids = existing(c->ids); !ids.empty()) actions_.applyFileMetadataRevert(ids, c->fields);
    }
}

}  // namespace vardel
