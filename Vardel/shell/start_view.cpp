#include "Vardel/shell/start_view.h"

#include "Vardel/app/app_shortcuts.h"
#include "Vardel/app/project_opening.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace {

QFont scaled(QFont font, double factor, bool bold) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

}  // namespace

StartView::StartView(RecentProjectsMenuModel& recents, std::function<void()> openFolder,
                     std::function<void(const QUuid&)> openProject, QWidget* parent)
    : QWidget(parent), recents_(recents), openProject_(std::move(openProject)) {
    setObjectName("startView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(48, 40, 48, 40);
    column->setSpacing(12);
    column->addStretch(2);

    auto* name = new QLabel(QStringLiteral("Vardel"), this);
    name->setFont(scaled(name->font(), 2.4, true));
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);

    auto* line = new QLabel(QStringLiteral("Open a folder of images, videos and audio as a project."), this);
    line->setAlignment(Qt::AlignCenter);
    line->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(line);
    column->addSpacing(16);

    openFolder_ = new QPushButton(this);
    openFolder_->setObjectName("openFolderButton");
    openFolder_->setText(QStringLiteral("Open Folder…\n") + AppShortcuts::openFolder.displayText());
    openFolder_->setAccessibleName(QStringLiteral("Open Folder…"));
    openFolder_->setMinimumSize(220, 56);
    openFolder_->setDefault(true);
    connect(openFolder_, &QPushButton::clicked, this, [openFolder = std::move(openFolder)] {
        if (openFolder) openFolder();
    });
    column->addWidget(openFolder_, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    recentTitle_ = new QLabel(QStringLiteral("Recent Projects"), this);
    recentTitle_->setFont(scaled(recentTitle_->font(), 1.0, true));
    recentTitle_->setAlignment(Qt::AlignCenter);
    column->addWidget(recentTitle_);

    recentList_ = new QListWidget(this);
    recentList_->setObjectName("recentProjects");
    recentList_->setAccessibleName(QStringLiteral("Recent Projects"));
    recentList_->setMaximumWidth(420);
    recentList_->setMinimumWidth(320);
    recentList_->setFrameShape(QFrame::NoFrame);
    recentList_->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(recentList_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item && openProject_) openProject_(item->data(Qt::UserRole).toUuid());
    });
    column->addWidget(recentList_, 0, Qt::AlignHCenter);
    column->addStretch(3);

    connect(&recents_, &RecentProjectsMenuModel::itemsChanged, this, &StartView::refresh);
    refresh();
}

void StartView::refresh() {
    recentList_->clear();
    for (const auto& item : recents_.items()) {
        auto* row = new QListWidgetItem(item.name, recentList_);
        row->setData(Qt::UserRole, item.id);
        row->setSizeHint(QSize(0, 32));
    }
    const bool any = recentList_->count() > 0;
    recentTitle_->setVisible(any);
    recentList_->setVisible(any);
    recentList_->setFixedHeight(std::max(1, recentList_->count()) * 34 + 4);
}

ProjectPlaceholderView::ProjectPlaceholderView(QString name, QString folder, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), folder_(std::move(folder)) {
    setObjectName("projectPlaceholder");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(48, 40, 48, 40);
    column->setSpacing(10);
    column->addStretch(1);
    title_ = new QLabel(this);
    title_->setFont(scaled(title_->font(), 2.0, true));
    title_->setAlignment(Qt::AlignCenter);
    column->addWidget(title_);
    path_ = new QLabel(this);
    path_->setAlignment(Qt::AlignCenter);
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(path_);
    statusLabel_ = new QLabel(this);
    statusLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(statusLabel_);
    auto* note = new QLabel(
        QStringLiteral("Browsing, viewing and editing this project's media come with a later version of Vardel."),
        this);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    column->addSpacing(12);
    column->addWidget(note);
    column->addStretch(2);
    refresh();
}

void ProjectPlaceholderView::setFolderStatus(const QString& status) {
    status_ = status;
    refresh();
}

void ProjectPlaceholderView::refresh() {
    title_->setText(name_);
    path_->setText(folder_);
    statusLabel_->setText(status_);
    statusLabel_->setVisible(!status_.isEmpty());
}

}  // namespace vardel

#include "moc_start_view.cpp"
