#pragma once

// Between the sidebar's search field and the window's search text: typing changes only this
// model, which hands the text to the window once typing has paused for 300 ms; a text the window
// gets from elsewhere is copied back into the field at once. A search started while an item is
// open closes the viewer and remembers where the window was; clearing the search goes back to
// that item unless the user went elsewhere meanwhile. GUI thread only.

#include "Vardel/browsing/library_scope.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>

namespace vardel {

class MediaEntity;
class ProjectWindowState;

class SearchBarViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
public:
    static constexpr int debounceMilliseconds = 300;

    struct ReturnPoint {
        std::shared_ptr<MediaEntity> media;
        std::optional<std::string> subfolder;
        std::optional<LibraryScope> scope;
        std::optional<QUuid> savedViewID;
    };

    explicit SearchBarViewModel(QObject* parent = nullptr);
    ~SearchBarViewModel() override;

    // Binds the model to a window once; later calls while that window lives do nothing.
    void attach(ProjectWindowState* window);

    QString searchText() const { return searchText_; }
    // The field's edit: the window hears of it after the pause.
    void setSearchText(const QString& text);
    const std::optional<ReturnPoint>& returnPoint() const { return returnPoint_; }
    bool isSettlePending() const { return debounce_.isActive(); }

    // The settled text reaches the window (run by the pause's end).
    void searchTextSettled(const QString& text);
    // The text as typed reaches the window now, without waiting for the pause.
    void settleNow();

Q_SIGNALS:
    void searchTextChanged();

private:
    void windowChanged();
    void windowSettled();
    void restoreReturnPoint();

    QPointer<ProjectWindowState> window_;
    QString searchText_;
    QString lastWindowText_;
    std::optional<ReturnPoint> returnPoint_;
    QTimer debounce_;
    QTimer copyBack_;
};

}  // namespace vardel
