#pragma once

// The start window's content until the project picker fills it: the application's name, "Open
// Folder…" and the recent projects.

#include <QUuid>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QPushButton;

namespace vardel {

class RecentProjectsMenuModel;

class StartView : public QWidget {
    Q_OBJECT
public:
    StartView(RecentProjectsMenuModel& recents, std::function<void()> openFolder,
              std::function<void(const QUuid&)> openProject, QWidget* parent = nullptr);

    void refresh();
    QPushButton* openFolderButton() const { return openFolder_; }
    QListWidget* recentList() const { return recentList_; }

private:
    RecentProjectsMenuModel& recents_;
    std::function<void(const QUuid&)> openProject_;
    QPushButton* openFolder_ = nullptr;
    QLabel* recentTitle_ = nullptr;
    QListWidget* recentList_ = nullptr;
};

// A project window's content until the project window's views fill it: the project's name, its
// folder and whether the folder can be reached.
class ProjectPlaceholderView : public QWidget {
    Q_OBJECT
public:
    ProjectPlaceholderView(QString name, QString folder, QWidget* parent = nullptr);
    // "Looking for the folder…", "The folder is ready." or "The folder cannot be found.".
    void setFolderStatus(const QString& status);
    void refresh();

private:
    QString name_;
    QString folder_;
    QString status_;
    QLabel* title_ = nullptr;
    QLabel* path_ = nullptr;
    QLabel* statusLabel_ = nullptr;
};

}  // namespace vardel
