#pragma once

// The Tags section's content: the selection's tags as chips flowing into rows, and in edit mode a
// "Tag" field (Return adds the typed names, Escape clears) with up to five completions and a remove
// button on each chip. A batch's chips show count/total; a tag on only some records has a dashed
// border and a fainter fill.

#include <QWidget>

#include <memory>
#include <vector>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QUndoStack;
class QVBoxLayout;

namespace vardel {

class MediaService;
class ProjectWindowState;
class TagService;
class TagsFlowLayout;
class TagsViewModel;
struct TagChip;

class TagChipView : public QWidget {
    Q_OBJECT
public:
    TagChipView(const TagChip& chip, bool editing, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isFull() const { return full_; }
    QAbstractButton* removeButton() const { return remove_; }

Q_SIGNALS:
    void removeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool full_;
    QAbstractButton* remove_ = nullptr;
};

class TagsView : public QWidget {
    Q_OBJECT
public:
    TagsView(ProjectWindowState& window, MediaService& mediaService, TagService& tagService, QUndoStack* undoStack,
             bool editing, QWidget* parent = nullptr);
    ~TagsView() override;

    TagsViewModel& model() const { return *model_; }
    void refresh();

    QLineEdit* tagField() const { return field_; }
    const std::vector<TagChipView*>& chips() const { return chips_; }
    const std::vector<QAbstractButton*>& suggestionButtons() const { return suggestions_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void scheduleRefresh();

    std::unique_ptr<TagsViewModel> model_;
    bool editing_;
    QLineEdit* field_ = nullptr;
    QWidget* suggestionBox_ = nullptr;
    QVBoxLayout* suggestionLayout_ = nullptr;
    QLabel* loading_ = nullptr;
    QWidget* chipBox_ = nullptr;
    TagsFlowLayout* flow_ = nullptr;
    std::vector<TagChipView*> chips_;
    std::vector<QAbstractButton*> suggestions_;
    bool refreshPosted_ = false;
};

}  // namespace vardel
