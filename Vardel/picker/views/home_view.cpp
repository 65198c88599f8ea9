#include "Vardel/picker/views/home_view.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/picker/picker_layout.h"
#include "Vardel/picker/views/project_item_delegates.h"
#include "Vardel/picker/views/recent_projects_view.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_shortcuts.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

namespace {

QFont scaled(QFont font, qreal factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// The application's icon, or a drawn stand-in while the desktop has none for it.
QPixmap applicationIcon(int size, const QPalette& palette) {
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon.pixmap(size, size);
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, size, size);
    const QColor accent = palette.color(QPalette::Highlight);
    gradient.setColorAt(0, accent.lighter(130));
    gradient.setColorAt(1, accent.darker(130));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size * 0.22, size * 0.22);
    p.setPen(Qt::white);
    QFont font = QApplication::font();
    font.setPixelSize(int(size * 0.55));
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("V"));
    return pixmap;
}

constexpr const char* supportingCopyProperty = "vardel.supportingCopy";

// Gives a label of supporting copy that colour in the look the application shows.
void applySupportingCopy(QLabel* label) {
    const QColor colour = SharedColors::supportingCopy(appearanceOf(QApplication::palette()));
    if (label->palette().color(QPalette::WindowText) == colour) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, qreal size = 0.92) {
    auto* label = new QLabel(text, parent);
    label->setFont(scaled(label->font(), size));
    label->setProperty(supportingCopyProperty, true);
    applySupportingCopy(label);
    return label;
}

// A row whose content keeps the picker's content width, centred in the window.
class ContentColumn : public QWidget {
public:
    explicit ContentColumn(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
        content_->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return {pickerMinimumContentWidth, heightForWidth(width())}; }
    QSize minimumSizeHint() const override { return {pickerMinimumContentWidth, heightForWidth(width())}; }
    bool hasHeightForWidth() const override { return true; }
    // Wrapped texts grow the row rather than being cut.
    int heightForWidth(int w) const override {
        const int inner = std::min(pickerContentWidth(w), std::max(w, 1));
        return content_->hasHeightForWidth() ? content_->heightForWidth(inner) : content_->sizeHint().height();
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int w = pickerContentWidth(width());
        const int x = std::max(0, (width() - w) / 2);
        content_->setGeometry(x, 0, std::min(w, width()), height());
        // A new width may wrap the texts differently.
        if (heightForWidth(width()) != height()) updateGeometry();
    }

private:
    QWidget* content_;
};

class Divider : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SharedColors::hairline(palette()));
    }
};

}  // namespace

ProjectSearchField::ProjectSearchField(QWidget* parent) : QLineEdit(parent) {
    setObjectName("projectSearchField");
    setPlaceholderText(QStringLiteral("Search projects"));
    setAccessibleName(QStringLiteral("Search projects"));
    setClearButtonEnabled(true);
    setMinimumWidth(120);
    setMaximumWidth(220);
    setFixedHeight(32);
    addAction(SymbolIcons::icon("magnifyingglass", SharedColors::supportingCopy(palette())), QLineEdit::LeadingPosition);
    // The field's own clear button clears like Escape: at once, without the pause.
    for (auto* button : findChildren<QAction*>())
        if (button->objectName() == QLatin1String("_q_qlineeditclearaction")) {
            button->setToolTip(QStringLiteral("Clear search"));
            connect(button, &QAction::triggered, this, [this] {
                if (clear) clear();
            });
        }
}

void ProjectSearchField::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (clear) clear();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Down) {
        if (moveToProjects) moveToProjects();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

WelcomeDropZone::WelcomeDropZone(std::function<void()> chooseFolder, QWidget* parent) : QWidget(parent) {
    setObjectName("welcomeDropZone");
    setAccessibleName(QStringLiteral("Drop a folder here"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 40, 16, 40);
    column->setSpacing(16);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setFixedSize(52, 52);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Drop a folder here"), this);
    title->setFont(scaled(title->font(), 1.0, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    choose_ = new QPushButton(this);
    choose_->setObjectName("chooseFolderButton");
    choose_->setText(QStringLiteral("Choose Folder…   ") + AppShortcuts::openFolder.displayText());
    choose_->setAccessibleName(QStringLiteral("Choose Folder…"));
    choose_->setDefault(true);
    choose_->setAutoDefault(true);
    choose_->setMinimumHeight(34);
    connect(choose_, &QPushButton::clicked, this, [chooseFolder = std::move(chooseFolder)] {
        if (chooseFolder) chooseFolder();
    });
    column->addWidget(choose_, 0, Qt::AlignHCenter);
    setDropTargeted(false);
}

void WelcomeDropZone::setDropTargeted(bool targeted) {
    targeted_ = targeted;
    const QColor accent = palette().color(QPalette::Highlight);
    icon_->setPixmap(SymbolIcons::icon(targeted ? "folder.badge.plus" : "folder", accent).pixmap(28, 28));
    update();
}

void WelcomeDropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = targeted_ ? accent : SharedColors::subtleFill(palette());
    if (targeted_) fill.setAlphaF(0.1);
    const qreal line = targeted_ ? 2 : 1;
    const QRectF r = QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 12, 12);
    QColor stroke = targeted_ ? accent : SharedColors::supportingCopy(palette());
    if (!targeted_) stroke.setAlphaF(0.7);
    QPen pen(stroke, line);
    pen.setDashPattern({5 / line, 4 / line});
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 12, 12);
    // The symbol's tile.
    QColor tile = accent;
    tile.setAlphaF(0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(icon_->geometry()), 12, 12);
}

HomeView::HomeView(RecentProjectsViewModel& model, AppState& state, AppSettings& defaults, PickerDialogs& dialogs,
                   std::shared_ptr<ThumbnailTileSource> thumbnails, std::function<void()> openFolder,
                   bool showRecentImagePreviews, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("homeView");
    stack_ = new QStackedLayout(this);
    loading_ = new QWidget(this);
    stack_->addWidget(loading_);
    welcome_ = makeWelcome(openFolder);
    stack_->addWidget(welcome_);

    recentLayout_ = new QWidget(this);
    recentLayout_->setObjectName("recentLayout");
    auto* column = new QVBoxLayout(recentLayout_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader(openFolder));
    column->addWidget(makeSectionRow());

    // The list's column header.
    auto* header = new QWidget(recentLayout_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24 + 12 + (showRecentImagePreviews ? 52 : 0), 0, 24 + 12 + 28 + 16, 4);
    auto* nameHeader = secondaryLabel(QStringLiteral("Name"), header, 0.85);
    headerRow->addWidget(nameHeader);
    headerRow->addStretch(1);
    openedHeader_ = secondaryLabel(QStringLiteral("Last opened"), header, 0.85);
    headerRow->addWidget(openedHeader_);
    listHeader_ = new ContentColumn(header, recentLayout_);
    listHeader_->setObjectName("projectListHeader");
    column->addWidget(listHeader_);

    recent_ = new RecentProjectsView(model, state, dialogs, std::move(thumbnails), showRecentImagePreviews, recentLayout_);
    recent_->focusSearch = [this] { setFocusTarget(PickerFocus::search); };
    column->addWidget(recent_, 1);
    column->addWidget(new Divider(recentLayout_));
    column->addWidget(makeFooter(defaults));
    stack_->addWidget(recentLayout_);

    for (auto signal : {&RecentProjectsViewModel::projectsChanged, &RecentProjectsViewModel::sortChanged,
                        &RecentProjectsViewModel::viewModeChanged, &RecentProjectsViewModel::searchTextChanged})
        connect(&model_, signal, this, &HomeView::scheduleRefresh);
    refresh();
}

QWidget* HomeView::makeWelcome(std::function<void()> chooseFolder) {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("welcomeView");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* inner = new QWidget(page);
    inner->setMaximumWidth(608 - 48);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(32);
    column->addStretch(1);

    auto* greeting = new QVBoxLayout;
    greeting->setSpacing(8);
    auto* icon = new QLabel(inner);
    icon->setPixmap(applicationIcon(80, palette()));
    icon->setAlignment(Qt::AlignCenter);
    greeting->addWidget(icon);
    auto* title = new QLabel(QStringLiteral("Welcome to Vardel"), inner);
    title->setObjectName("welcomeTitle");
    title->setFont(scaled(title->font(), 2.1, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    greeting->addWidget(title);
    auto* text = secondaryLabel(
        QStringLiteral("Browse, search and filter your AI-generated media by prompt, model and settings."), inner, 1.0);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setFixedWidth(315);
    // A centred label in a column is given its plain size hint: the wrapped lines need their height.
    text->setMinimumHeight(text->heightForWidth(315));
    greeting->addWidget(text, 0, Qt::AlignHCenter);
    column->addLayout(greeting);

    dropZone_ = new WelcomeDropZone(std::move(chooseFolder), inner);
    column->addWidget(dropZone_);

    auto* points = new QGridLayout;
    points->setHorizontalSpacing(12);
    points->setVerticalSpacing(16);
    struct Point {
        const char* symbol;
        QString title;
        QString detail;
    };
    const Point list[] = {
        {"sidebar.left", QStringLiteral("Your folders, as they are"),
         QStringLiteral("Subfolders appear in the sidebar just as on your computer.")},
        {"text.magnifyingglass", QStringLiteral("Prompts and settings"),
         QStringLiteral("Read from each file’s metadata, ready to search and reuse.")},
        {"sparkles", QStringLiteral("Generate on this computer"),
         QStringLiteral("Create new images straight into the same folder.")}};
    for (int i = 0; i < 3; ++i) {
        auto* cell = new QWidget(inner);
        auto* cellColumn = new QVBoxLayout(cell);
        cellColumn->setContentsMargins(0, 0, 0, 0);
        cellColumn->setSpacing(8);
        auto* symbol = new QLabel(cell);
        symbol->setPixmap(SymbolIcons::icon(list[i].symbol, SharedColors::supportingCopy(palette())).pixmap(28, 28));
        symbol->setAlignment(Qt::AlignCenter);
        cellColumn->addWidget(symbol);
        auto* pointTitle = new QLabel(list[i].title, cell);
        pointTitle->setFont(scaled(pointTitle->font(), 0.95, QFont::Bold));
        pointTitle->setAlignment(Qt::AlignCenter);
        pointTitle->setWordWrap(true);
        cellColumn->addWidget(pointTitle);
        auto* detail = secondaryLabel(list[i].detail, cell, 0.88);
        detail->setAlignment(Qt::AlignCenter);
        detail->setWordWrap(true);
        cellColumn->addWidget(detail);
        cellColumn->addStretch(1);
        cell->setAccessibleName(list[i].title + QStringLiteral(", ") + list[i].detail);
        points->addWidget(cell, 0, i);
        points->setColumnStretch(i, 1);
    }
    column->addLayout(points);
    column->addStretch(1);
    outer->addStretch(1);
    outer->addWidget(inner, 10);
    outer->addStretch(1);
    scroll->setWidget(page);
    return scroll;
}

QWidget* HomeView::makeHeader(std::function<void()> openFolder) {
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(24, 24, 24, 16);
    row->setSpacing(16);
    auto* icon = new QLabel(content);
    icon->setPixmap(applicationIcon(48, palette()));
    row->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* name = new QLabel(QStringLiteral("Vardel"), content);
    name->setFont(scaled(name->font(), 1.5, QFont::Bold));
    titles->addWidget(name);
    auto* tagline = secondaryLabel(QStringLiteral("Pick up where you left off, or open another folder."), content);
    tagline->setWordWrap(true);
    titles->addWidget(tagline);
    row->addLayout(titles, 1);
    row->addSpacing(12);
    search_ = new ProjectSearchField(content);
    search_->setText(model_.searchText());
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setSearchText(text); });
    search_->clear = [this] {
        search_->setText(QString());
        model_.setSearchText(QString());
        model_.applySearch(QString());
    };
    search_->moveToProjects = [this] {
        if (!model_.shownProjects().empty()) setFocusTarget(PickerFocus::projects);
    };
    row->addWidget(search_);
    openFolder_ = new QPushButton(content);
    openFolder_->setObjectName("openFolderButton");
    openFolder_->setIcon(SymbolIcons::icon("folder.badge.plus", palette().color(QPalette::ButtonText)));
    openFolder_->setText(QStringLiteral("Open Folder…   ") + AppShortcuts::openFolder.displayText());
    openFolder_->setAccessibleName(QStringLiteral("Open Folder…"));
    openFolder_->setMinimumHeight(32);
    connect(openFolder_, &QPushButton::clicked, this, [openFolder = std::move(openFolder)] {
        if (openFolder) openFolder();
    });
    row->addWidget(openFolder_);
    return new ContentColumn(content, this);
}

QWidget* HomeView::makeSectionRow() {
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(24, 0, 24, 12);
    row->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Recent projects"), content);
    title->setFont(scaled(title->font(), 1.0, QFont::DemiBold));
    row->addWidget(title);
    count_ = secondaryLabel(QString(), content, 1.0);
    count_->setObjectName("projectCount");
    count_->setFont(scaled(count_->font(), 1.0, QFont::DemiBold));
    row->addWidget(count_);
    row->addStretch(1);
    sort_ = new QToolButton(content);
    sort_->setObjectName("sortButton");
    sort_->setToolTip(QStringLiteral("Sort projects"));
    sort_->setAccessibleName(QStringLiteral("Sort projects"));
    sort_->setPopupMode(QToolButton::InstantPopup);
    sort_->setAutoRaise(true);
    auto* menu = new QMenu(sort_);
    menu->addSection(QStringLiteral("Sort by"));
    auto* group = new QActionGroup(menu);
    for (ProjectPickerSort sort : allProjectPickerSorts) {
        QAction* action = menu->addAction(sort == ProjectPickerSort::name ? QStringLiteral("Name") : QStringLiteral("Last opened"));
        action->setCheckable(true);
        action->setData(rawValue(sort));
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, sort] { model_.setSort(sort); });
    }
    sort_->setMenu(menu);
    row->addWidget(sort_);
    auto* toggle = new QWidget(content);
    auto* toggleRow = new QHBoxLayout(toggle);
    toggleRow->setContentsMargins(0, 0, 0, 0);
    toggleRow->setSpacing(0);
    const auto makeToggle = [&](ProjectPickerViewMode mode, const char* symbol, const QString& title) {
        auto* button = new QToolButton(toggle);
        button->setObjectName(mode == ProjectPickerViewMode::grid ? "gridViewButton" : "listViewButton");
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedSize(32, 24);
        button->setIcon(SymbolIcons::icon(symbol, palette().color(QPalette::ButtonText)));
        button->setToolTip(title + QStringLiteral(" view"));
        button->setAccessibleName(title + QStringLiteral(" view"));
        connect(button, &QToolButton::clicked, this, [this, mode] { model_.setViewMode(mode); });
        toggleRow->addWidget(button);
        return button;
    };
    grid_ = makeToggle(ProjectPickerViewMode::grid, "square.grid.2x2", QStringLiteral("Grid"));
    list_ = makeToggle(ProjectPickerViewMode::list, "list.bullet", QStringLiteral("List"));
    row->addWidget(toggle);
    return new ContentColumn(content, this);
}

QWidget* HomeView::makeFooter(AppSettings& defaults) {
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(16);
    auto* icon = new QLabel(content);
    icon->setPixmap(SymbolIcons::icon("tray.and.arrow.down", SharedColors::supportingCopy(palette())).pixmap(16, 16));
    row->addWidget(icon);
    auto* hint = secondaryLabel(QStringLiteral("Drop a folder anywhere on this window to open it"), content);
    row->addWidget(hint);
    row->addStretch(1);
    reopen_ = new QCheckBox(QStringLiteral("Reopen last project at launch"), content);
    reopen_->setObjectName("reopenLastProject");
    reopen_->setFont(scaled(reopen_->font(), 0.92));
    reopen_->setChecked(defaults.boolValue(PickerPreferences::reopenLastProjectKey, true));
    connect(reopen_, &QCheckBox::toggled, this,
            [&defaults](bool on) { defaults.setBool(PickerPreferences::reopenLastProjectKey, on); });
    connect(&defaults, &AppSettings::changed, reopen_, [this, &defaults](const QString& key) {
        if (key == QLatin1String(PickerPreferences::reopenLastProjectKey))
            reopen_->setChecked(defaults.boolValue(PickerPreferences::reopenLastProjectKey, true));
    });
    row->addWidget(reopen_);
    return new ContentColumn(content, this);
}

void HomeView::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refresh();
    });
}

QWidget* HomeView::currentContent() const { return stack_->currentWidget(); }

void HomeView::refresh() {
    QWidget* content = loading_;
    switch (model_.contentState()) {
    case RecentProjectsContentState::loading: content = loading_; break;
    case RecentProjectsContentState::empty: content = welcome_; break;
    case RecentProjectsContentState::projects:
    case RecentProjectsContentState::noMatches: content = recentLayout_; break;
    }
    stack_->setCurrentWidget(content);
    if (content == welcome_ && lastContent_ != welcome_) setFocusTarget(PickerFocus::chooseFolder);
    lastContent_ = content;
    count_->setText(QLocale().toString(qlonglong(model_.shownProjects().size())));
    const bool byName = model_.sort() == ProjectPickerSort::name;
    sort_->setText(byName ? QStringLiteral("Name") : QStringLiteral("Last opened"));
    sort_->setAccessibleDescription(byName ? QStringLiteral("Name") : QStringLiteral("Last opened"));
    for (QAction* action : sort_->menu()->actions())
        if (action->isCheckable()) action->setChecked(action->data().toString() == rawValue(model_.sort()));
    grid_->setChecked(model_.viewMode() == ProjectPickerViewMode::grid);
    list_->setChecked(model_.viewMode() == ProjectPickerViewMode::list);
    updateIcons();
    listHeader_->setVisible(model_.viewMode() == ProjectPickerViewMode::list && !model_.shownProjects().empty());
    if (listHeader_->isVisibleTo(this)) openedHeader_->setFixedWidth(listOpenedColumnWidth(model_));
    if (search_->text() != model_.searchText()) search_->setText(model_.searchText());
}

void HomeView::setDropTargeted(bool targeted) { dropZone_->setDropTargeted(targeted); }

void HomeView::updateIcons() {
    const QColor primary = palette().color(QPalette::ButtonText);
    const QColor secondary = SharedColors::supportingCopy(palette());
    const bool grid = model_.viewMode() == ProjectPickerViewMode::grid;
    grid_->setIcon(SymbolIcons::icon("square.grid.2x2", grid ? primary : secondary));
    list_->setIcon(SymbolIcons::icon("list.bullet", grid ? secondary : primary));
    openFolder_->setIcon(SymbolIcons::icon("folder.badge.plus", primary));
    dropZone_->setDropTargeted(dropZone_->isDropTargeted());
}

void HomeView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    updateIcons();
    // The supporting copy set its colour when it was made; a change of look sets it again.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->property(supportingCopyProperty).toBool()) applySupportingCopy(label);
}

void HomeView::setFocusTarget(PickerFocus focus) {
    switch (focus) {
    case PickerFocus::search: search_->setFocus(Qt::OtherFocusReason); break;
    case PickerFocus::projects:
        // The list may still be behind the no-match state until its refresh runs.
        recent_->refresh();
        recent_->listView()->setFocus(Qt::OtherFocusReason);
        break;
    case PickerFocus::chooseFolder: dropZone_->chooseButton()->setFocus(Qt::OtherFocusReason); break;
    }
}

void HomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.startObserving();
    refresh();
}

}  // namespace vardel

#include "moc_home_view.cpp"
