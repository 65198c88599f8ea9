#pragma once

// The popover of a window's run of task items: one item as a card with its thumbnail, title,
// progress and one button; two or more as a header, a list with a row per item and, while work
// remains, "Show in Generate" and "Stop All". Live progress comes from each item's job in the
// generation service. The list is an item model painted by a delegate.

#include "Vardel/generation/job_run_model.h"
#include "Vardel/generation/task_activity_texts.h"
#include "Vardel/generation/views/coalesced_refresh.h"

#include <QAbstractListModel>
#include <QImage>
#include <QStyledItemDelegate>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QListView;
class QPushButton;
class QFrame;
class QLabel;

namespace vardel {

class ActivityBar;
class ActivityText;
class GenerationService;
class ThumbnailFrame;
class ThumbnailImageCache;
class ThumbnailTileSource;

// The image of a saved output's library record in the project folder (a cached thumbnail), or none.
using OutputThumbnailSource = std::function<std::optional<QImage>(
    const MediaEntity& media, const std::optional<std::filesystem::path>& projectFolder)>;

class JobRunListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit JobRunListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    void setItems(std::vector<JobRunItem> items);
    const JobRunItem& item(int row) const { return items_[static_cast<std::size_t>(row)]; }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(items_.size()); }
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<JobRunItem> items_;
};

class JobRunPopover;

class JobRunRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit JobRunRowDelegate(JobRunPopover& popover) : QStyledItemDelegate(nullptr), popover_(popover) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where a row's "Show" button sits, or an empty rectangle when the row has none.
    QRect showButtonRect(const QStyleOptionViewItem& option, const JobRunItem& item) const;
    // The row's title as drawn, cut to the room it has.
    QString shownTitle(const QStyleOptionViewItem& option, const JobRunItem& item) const;

private:
    struct RowLayout {
        QRect thumbnail, button, titleLine, statusLine, percent, title;
        int iconSide = 0;
        JobRunTexts::Progress progress;
    };
    RowLayout rowLayout(const QStyleOptionViewItem& option, const JobRunItem& item) const;

    JobRunPopover& popover_;
};

class JobRunPopover : public QWidget {
    Q_OBJECT
public:
    JobRunPopover(GenerationService& service, JobRunModel& run, std::string projectName,
                  std::optional<std::filesystem::path> projectFolder, std::function<void(const std::string&)> onShowInLibrary,
                  std::function<void()> onShowInGenerate, QWidget* parent = nullptr);
    ~JobRunPopover() override;

    void refresh();
    void setThumbnailSource(OutputThumbnailSource source);
    // The saved outputs' thumbnails as the library's tiles have them, from the thumbnail files
    // the source makes and names, decoded through the image cache (the shared one without one);
    // a row shows the photo symbol until its picture is decoded and is drawn again then.
    // folder gives the project's folder as it is now (the window may learn it after the popover
    // was made); without it, the folder the popover was made with.
    void useLibraryThumbnails(std::shared_ptr<ThumbnailTileSource> source, ThumbnailImageCache* cache = nullptr,
                              std::function<std::optional<std::filesystem::path>()> folder = {});

    // Cancels the items' jobs one after the other; returns at once.
    void stop(const std::vector<JobRunItem>& items);
    // Stops the waiting and running items, in list order.
    void stopUnfinished(const std::vector<JobRunItem>& items);

    // The image a thumbnail of the item shows: the live preview, else the saved output's
    // thumbnail, else none (the photo symbol).
    std::optional<QImage> thumbnailImage(const JobRunItem& item) const;
    const GenerationService& service() const { return service_; }
    void showInLibrary(const std::string& path) const;

    // For tests: the parts as shown.
    bool showsCard() const;
    bool showsList() const;
    QString cardTitle() const;
    QString cardSubtitle() const;
    QString cardStatus() const;
    QString footerText() const;
    QString listHeaderText() const;
    const ActivityBar& cardProgress() const { return *cardProgress_; }
    QPushButton& cardButton() const { return *cardButton_; }
    QPushButton& showInGenerateButton() const { return *showInGenerate_; }
    QPushButton& stopAllButton() const { return *stopAll_; }
    QListView& list() const { return *list_; }
    JobRunRowDelegate& delegate() const { return *delegate_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshCard(const JobRunItem& item);
    void refreshList(const std::vector<JobRunItem>& items);

    GenerationService& service_;
    JobRunModel& run_;
    std::string projectName_;
    std::optional<std::filesystem::path> projectFolder_;
    std::function<void(const std::string&)> onShowInLibrary_;
    std::function<void()> onShowInGenerate_;
    OutputThumbnailSource thumbnails_;
    CoalescedRefresh refresh_{this, [this] { refresh(); }};

    QWidget* card_;
    ThumbnailFrame* cardThumbnail_;
    QLabel* cardCheck_;
    ActivityText* cardTitle_;
    ActivityText* cardSubtitle_;
    QWidget* cardProgressBox_;
    ActivityBar* cardProgress_;
    ActivityText* cardStatus_;
    ActivityText* footer_;
    QPushButton* cardButton_;
    std::optional<JobRunItem> cardItem_;

    QWidget* listBox_;
    ActivityText* header_;
    QListView* list_;
    JobRunListModel* model_;
    JobRunRowDelegate* delegate_;
    QFrame* divider_;
    QWidget* listButtons_;
    QPushButton* showInGenerate_;
    QPushButton* stopAll_;
};

}  // namespace vardel
