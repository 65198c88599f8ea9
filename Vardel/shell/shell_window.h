#pragma once

// A top-level window of the application: the start window ("projectPicker"), a project window
// ("mainApp", one project each) or the settings window. The window manager makes them and decides
// what a close means.

#include <QMainWindow>
#include <QUuid>

#include <functional>
#include <optional>

namespace vardel {

class ShellWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Kind { picker, project, settings };

    ShellWindow(Kind kind, quint64 number, std::optional<QUuid> projectID, QWidget* parent = nullptr);
    ~ShellWindow() override;

    Kind kind() const { return kind_; }
    // Unique in the process; never reused.
    quint64 number() const { return number_; }
    const std::optional<QUuid>& projectID() const { return projectID_; }
    // "projectPicker", "mainApp-<UUID>" or "settings".
    QString identifier() const;

    // Asked when the user closes the window; false keeps it open.
    std::function<bool(ShellWindow&)> closeRequested;
    // Told once when the window first came on screen, and when it is gone.
    std::function<void(ShellWindow&)> cameUp;
    std::function<void(ShellWindow&)> wentAway;

    // Closes the window without asking closeRequested.
    void closeWithoutAsking();
    // The first frame was painted.
    bool hasPainted() const { return painted_; }

Q_SIGNALS:
    void firstPaint();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    Kind kind_;
    quint64 number_;
    std::optional<QUuid> projectID_;
    bool cameUp_ = false;
    bool wentAway_ = false;
    bool closingWithoutAsking_ = false;
    bool painted_ = false;
};

}  // namespace vardel
