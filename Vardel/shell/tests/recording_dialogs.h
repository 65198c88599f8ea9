// Dialogs of the shell for tests: every alert and confirmation is recorded and answered at once
// (or kept open for the test to answer).
#pragma once

#include "Vardel/shell/quit_controller.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/app/window_opening.h"

#include <QSet>

#include <functional>
#include <optional>
#include <vector>

namespace vardel::test {

class RecordingDialogs : public ShellDialogs, public QuitPrompts {
public:
    void showAlert(const AlertText& alert, std::function<void()> closed) override {
        alerts.push_back(alert);
        if (closed) closed();
    }
    void confirm(const ConfirmationText& confirmation, std::function<void(bool)> done) override {
        confirmations.push_back(confirmation);
        if (answerConfirmations) done(*answerConfirmations);
        else pendingConfirmation = std::move(done);
    }
    void present(const DialogText& dialog, std::function<void(std::optional<std::size_t>)> done) override {
        presented.push_back(dialog);
        if (answerPresented) done(*answerPresented);
        else pendingPresented.push_back(std::move(done));
    }
    void confirmQuit(const QString& text, std::function<void(bool)> done) override {
        quitQuestions.push_back(text);
        pendingQuit = std::move(done);
    }
    void updateQuitQuestion(const QString& text) override { quitQuestionUpdates.push_back(text); }
    void showFinishingSaves(std::function<void()> quitAnyway) override {
        ++finishingSavesShown;
        pendingQuitAnyway = std::move(quitAnyway);
    }
    void hideFinishingSaves() override { ++finishingSavesHidden; }

    std::vector<AlertText> alerts;
    std::vector<ConfirmationText> confirmations;
    std::optional<bool> answerConfirmations;
    std::function<void(bool)> pendingConfirmation;
    std::vector<DialogText> presented;
    // The button chosen at once for every dialog presented; unset: the answers wait in order.
    std::optional<std::optional<std::size_t>> answerPresented;
    std::vector<std::function<void(std::optional<std::size_t>)>> pendingPresented;
    std::vector<QString> quitQuestions;
    std::function<void(bool)> pendingQuit;
    std::vector<QString> quitQuestionUpdates;
    int finishingSavesShown = 0;
    int finishingSavesHidden = 0;
    std::function<void()> pendingQuitAnyway;
};

// Opens nothing: records what was asked; raiseProjectWindow answers for the ids in `open`.
struct RecordingOpener : WindowOpening {
    void openPicker() override { ++pickers; }
    bool raiseProjectWindow(const QUuid& id) override {
        if (!open.contains(id)) return false;
        raised.push_back(id);
        return true;
    }
    void openProjectWindow(const QUuid& id) override {
        opened.push_back(id);
        open.insert(id);
    }
    int pickers = 0;
    QSet<QUuid> open;
    std::vector<QUuid> raised;
    std::vector<QUuid> opened;
};

}  // namespace vardel::test
