#pragma once

// The metadata panel of a project window's inspector: a header ("Metadata", or "Editing N items"
// for a batch) with the actions menu, "Saved", "Revert" and "Edit"/"Done"; below it one of three
// layouts: the read-only display of one record, the edit layout of one record (with its file
// name), or the batch edit layout with "Discard" and "Apply". A thin view over
// MediaMetadataViewModel: refresh() shows what the model holds; typing goes to the model, which
// decides when to write.
//
// Hiding the panel ends Edit mode and writes a pending edit at once; so does the application's
// flush before quitting.

#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/store/schema/metadata_field.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QMenu;
class QShortcut;
class QToolButton;
class QUndoStack;
class QVBoxLayout;

namespace vardel {

class AppSettings;
class CollapsibleSection;
class FormattedTextField;
class MediaEntity;
class MediaMetadataViewModel;
class MediaService;
class PanelHeader;
class PanelScrollContent;
class ProjectWindowState;
class RowButton;
class ServiceContainer;
class ShellDialogs;
class ShellNotifications;
class TagService;
class TagsView;
class TextEditor;
class TextField;
struct FieldEditMark;

class MediaMetadataView : public QWidget {
    Q_OBJECT
public:
    struct Services {
        MediaService& mediaService;
        TagService& tagService;
        // The section settings ("metadata.section.*.expanded"); none keeps them for this view only.
        AppSettings* settings = nullptr;
        // The flush before quitting; none when the application posts none.
        ShellNotifications* notifications = nullptr;
        // Asks before a re-read from the files replaces the records' values.
        ShellDialogs* dialogs = nullptr;
        std::shared_ptr<FeedClock> clock = FeedClock::system();

        static Services from(ServiceContainer& container, ShellDialogs* dialogs);
    };

    MediaMetadataView(ProjectWindowState& window, Services services, QUndoStack* undoStack, QWidget* parent = nullptr);
    // Services from the application's container.
    MediaMetadataView(ProjectWindowState& window, ServiceContainer& container, ShellDialogs* dialogs,
                      QUndoStack* undoStack, QWidget* parent = nullptr);
    ~MediaMetadataView() override;

    MediaMetadataViewModel& model() const { return *model_; }
    void refresh();

    // For tests and accessibility: the shown parts.
    PanelHeader* header() const { return header_; }
    QAbstractButton* editButton() const;
    QAbstractButton* revertButton() const;
    QToolButton* actionsButton() const { return actions_; }
    QMenu* actionsMenu() const { return actionsMenu_; }
    RowButton* applyButton() const { return apply_; }
    RowButton* discardButton() const { return discard_; }
    // The footer's generation actions for the one shown record (outside a batch).
    RowButton* reuseSettingsButton() const { return reuseSettings_; }
    RowButton* startingImageButton() const { return startingImage_; }
    QWidget* generationFooter() const { return generationFooter_; }
    QWidget* field(MetadataField field) const;
    TextField* fileNameField() const { return fileNameField_; }
    CollapsibleSection* section(const QString& title) const;
    TagsView* tagsView() const { return tags_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum class Layout { none, display, edit, batch, loading };
    void scheduleRefresh();
    void rebuild(Layout layout);
    void buildEditSections(bool batch);
    void buildDisplaySections();
    void updateEditValues();
    CollapsibleSection* addSection(const QString& title, const char* key, bool fallback, QWidget* content);
    std::optional<FieldEditMark> editMark(MetadataField field);
    void revertField(const MetadataFieldSet& fields);
    void rereadFromFiles();
    void copyText(const std::string& text, bool countsPrompt);
    void endTextEditing();
    // The shown record the generation actions work on: none in a batch, with generation hidden,
    // or for a deleted or detached record.
    std::shared_ptr<MediaEntity> generationTarget() const;
    // Side by side when both fit the width, else one above the other.
    void arrangeGenerationActions();

    ProjectWindowState& window_;
    QShortcut* endEditingKey_ = nullptr;
    Services services_;
    QPointer<QUndoStack> undoStack_;
    std::shared_ptr<MediaMetadataViewModel> model_;
    bool refreshPosted_ = false;
    bool updating_ = false;
    bool modelChanged_ = false;
    Layout layout_ = Layout::none;
    const void* layoutRecord_ = nullptr;

    PanelHeader* header_ = nullptr;
    QToolButton* actions_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    QLabel* saved_ = nullptr;
    // "Not Saved" and why, on a line of its own under the header.
    QLabel* saveFailure_ = nullptr;
    QToolButton* revert_ = nullptr;
    QToolButton* edit_ = nullptr;
    PanelScrollContent* scroll_ = nullptr;
    QWidget* footer_ = nullptr;
    RowButton* discard_ = nullptr;
    RowButton* apply_ = nullptr;
    QWidget* generationFooter_ = nullptr;
    class QBoxLayout* generationRow_ = nullptr;
    RowButton* reuseSettings_ = nullptr;
    RowButton* startingImage_ = nullptr;

    std::map<MetadataField, QWidget*> fields_;
    std::map<QString, CollapsibleSection*> sections_;
    TextField* fileNameField_ = nullptr;
    TagsView* tags_ = nullptr;
    std::map<std::string, bool> localExpanded_;
};

}  // namespace vardel
