#pragma once

// The starting-image row of a generation form: an empty drop well with a chooser, or the chosen
// image as a thumbnail row with a remove button. It takes image files dropped from the library or
// the file manager (the first file of several) and refuses a dropped image that has no file behind
// it, saying so. It never checks, loads or stores a file itself: every choice goes to its owner
// unchecked, and the owner passes the selection (or its reason for refusing) back in.

#include "Vardel/genfields/starting_image_selection.h"

#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

class QFileDialog;
class QMimeData;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace vardel {

class FieldLabel;
class SymbolButton;

// The library file whose settings were reused into the form: offered as a one-click starting image.
struct ReusedSettingsSource {
    QUuid mediaID;
    std::string fileName;
    std::filesystem::path url;
    friend bool operator==(const ReusedSettingsSource&, const ReusedSettingsSource&) = default;
};

// The file a drop offers: the first local file among the dragged URLs; none for a drag without one
// (image data alone, remote URLs).
std::optional<std::filesystem::path> droppedStartingImageFile(const QMimeData& data);

class StartingImageField : public QWidget {
    Q_OBJECT
public:
    explicit StartingImageField(QWidget* parent = nullptr);

    void setSelection(std::optional<StartingImageSelection> selection);
    const std::optional<StartingImageSelection>& selection() const { return selection_; }
    // Whether the backend and model take a starting image; without one and without a selection
    // the field shows nothing.
    void setOffered(bool offered);
    void setSource(std::optional<ReusedSettingsSource> source);
    // The owner's reason a file cannot be used (or the field's own for a refused drop); none hides it.
    void setMessage(std::optional<QString> message);
    std::optional<QString> message() const;

    bool isDropTargeted() const { return dropTargeted_; }
    QPushButton* dropWell() const { return well_; }
    QPushButton* useSourceButton() const { return useSource_; }
    SymbolButton* removeButton() const { return remove_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* thumbnailLabel() const { return thumbnail_; }
    // The chooser while it is open.
    QFileDialog* chooser() const { return chooser_; }
    // Opens the file chooser (images only, one file, "Use as Starting Image"), without blocking.
    void openChooser();

    static constexpr int kThumbnailSide = 72;
    static QString refusedDropText();

Q_SIGNALS:
    void selectRequested(const std::filesystem::path& file);
    void removeRequested();
    void useSourceRequested(const ReusedSettingsSource& source);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void setDropTargeted(bool on);

    std::optional<StartingImageSelection> selection_;
    std::optional<ReusedSettingsSource> source_;
    bool offered_ = true;
    bool dropTargeted_ = false;
    FieldLabel* label_;
    QWidget* content_;
    QStackedLayout* stack_;
    QWidget* empty_;
    QWidget* chosen_;
    QPushButton* well_;
    QPushButton* useSource_;
    QLabel* thumbnail_;
    QLabel* name_;
    SymbolButton* remove_;
    QLabel* message_;
    QFileDialog* chooser_ = nullptr;
};

}  // namespace vardel
