#pragma once

// The saved views of one project window: which view is open, the query the window returns to when
// it is closed (the one from before the first view was opened), and the name prompt being shown.
// Views are saved, renamed, updated and deleted through the saved-view service; a view deleted by
// any window is announced to every window's session. GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/browsing/saved_view_query.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vardel {

class SavedViewEntity;
class SavedViewService;

// How the session reads and changes its window's query.
class SavedViewQueryHost {
public:
    virtual ~SavedViewQueryHost() = default;
    virtual BrowsingQuery currentQuery() const = 0;
    virtual void applySavedViewQuery(const SavedViewQuery& query) = 0;
};

SavedViewQuery savedViewQuery(const BrowsingQuery& query);

// The name sheet to show.
struct SavedViewPrompt {
    struct Save {
        friend bool operator==(const Save&, const Save&) = default;
    };
    struct Rename {
        QUuid id;
        std::string currentName;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    std::variant<Save, Rename> value;

    bool isSave() const { return std::holds_alternative<Save>(value); }
    const Rename* rename() const { return std::get_if<Rename>(&value); }
    // "save", or "rename-" and the view's UUID.
    QString identity() const;

    friend bool operator==(const SavedViewPrompt&, const SavedViewPrompt&) = default;
};

class SavedViewSession : public QObject {
    Q_OBJECT
public:
    SavedViewSession(SavedViewService& service, const QUuid& projectID, QObject* parent = nullptr);
    ~SavedViewSession() override;

    // The host must outlive the session or be replaced by null.
    void setHost(SavedViewQueryHost* host) { host_ = host; }

    const std::optional<QUuid>& openID() const { return openID_; }
    const std::optional<SavedViewQuery>& returnQuery() const { return returnQuery_; }
    const std::optional<SavedViewPrompt>& prompt() const { return prompt_; }
    const QUuid& projectID() const { return projectID_; }

    // The view with that id, or null.
    std::shared_ptr<SavedViewEntity> find(const QUuid& id) const;
    bool belongsToProject(const QUuid& id) const;

    // Opens a view of this project: the window takes its query; the return query is kept from the
    // first view opened.
    void open(const QUuid& id);
    // Closes the open view and puts back the return query.
    void close();
    // Closes the open view, keeping its query in the window; false when none was open.
    bool closeKeepingQuery();

    void beginSavePrompt();
    void beginRenamePrompt(const QUuid& id);
    // The name sheet was dismissed.
    void cancelPrompt();
    // A new view of the window's query; its id, or none (the prompt stays). It is not opened.
    std::optional<QUuid> save(const QString& name);
    bool rename(const QUuid& id, const QString& name);
    // Stores the window's query in the view; its name, or none.
    std::optional<std::string> saveCurrentQuery(const QUuid& id);
    // Deletes the view; once that is saved every window hears of it.
    void deleteView(const QUuid& id);

Q_SIGNALS:
    void shownChange();
    // The open view was deleted (by this window or another).
    void openViewDeleted();

private:
    SavedViewService& service_;
    QUuid projectID_;
    SavedViewQueryHost* host_ = nullptr;
    std::optional<QUuid> openID_;
    std::optional<SavedViewQuery> returnQuery_;
    std::optional<SavedViewPrompt> prompt_;
};

}  // namespace vardel
