#pragma once

// The program's dialogs: window-modal message boxes over the active window (application-modal
// when no window is active), opened without a nested event loop, and the folder chooser.

#include "Vardel/shell/quit_controller.h"
#include "Vardel/app/shell_dialogs.h"

#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QMessageBox;
class QWidget;

namespace vardel {

class MessageBoxDialogs : public ShellDialogs, public QuitPrompts {
public:
    MessageBoxDialogs();
    ~MessageBoxDialogs() override;

    void showAlert(const AlertText& alert, std::function<void()> closed) override;
    void confirm(const ConfirmationText& confirmation, std::function<void(bool)> done) override;
    void present(const DialogText& dialog, std::function<void(std::optional<std::size_t>)> done) override;

    void confirmQuit(const QString& informativeText, std::function<void(bool)> done) override;
    void updateQuitQuestion(const QString& informativeText) override;
    // The quit question while it is open, else null.
    QMessageBox* quitQuestion() const;
    void showFinishingSaves(std::function<void()> quitAnyway) override;
    void hideFinishingSaves() override;

private:
    QPointer<QMessageBox> finishingSaves_;
    QPointer<QMessageBox> quitQuestion_;
};

// Asks for one folder over parent, window-modal, starting in the home folder, with the given title
// and accept button; done gets the folder, or none when the user cancelled, exactly once.
void chooseFolder(QWidget* parent, const QString& title, const QString& acceptLabel,
                  std::function<void(std::optional<std::filesystem::path>)> done);

// Asks for existing files over parent, window-modal, with the given title, starting in startIn
// (the home folder when it is empty or gone) and showing the media files the library takes;
// done gets the chosen files only when the user chose some.
void chooseFiles(QWidget* parent, const QString& title, const std::filesystem::path& startIn,
                 std::function<void(std::vector<std::filesystem::path>)> done);

// The file chooser's filters: first every file the library takes (its images, videos and audio,
// any case of their extensions), then each kind alone, then every file.
QStringList mediaFileFilters();

// Where adding files starts: the project's folder, or its subfolder when one is chosen and still
// there; empty (the home folder) without a project folder.
std::filesystem::path addFilesStartFolder(const std::optional<std::string>& projectFolder,
                                          const std::optional<std::string>& subfolder);

// Asks for one folder ("Select a folder containing images and videos") over parent; done gets
// none when the user cancelled.
void chooseProjectFolder(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace vardel
