/*
 * Shows the model's tags as chips and, in edit mode, a field with completions above them. User
 * input goes to TagsViewModel only; the model's changed signal then posts one refresh, which
 * copies the typed text back and makes the completion buttons and chips anew. Chips hold no tag
 * state beyond what they paint and only report a click on their remove button. The field and the
 * completion widgets stay null outside edit mode, so code that touches them checks first.
 */
#include "Vardel/inspector/views/tags_view.h"

#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/inspector/views/tags_flow_layout.h"
#include "Vardel/inspector/tags_view_model.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

TagChipView::TagChipView(const TagChip& chip, bool editing, QWidget* parent) : QWidget(parent), full_(chip.isFull()) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, editing ? 4 : 8, 4);
    row->setSpacing(4);
    auto* name = new QLabel(QString::fromStdString(chip.name), this);
    // Plain text, so that a tag name containing markup shows as it was typed.
    name->setTextFormat(Qt::PlainText);
    row->addWidget(name);
    if (chip.total >= 2) {
        auto* count = new QLabel(QStringLiteral("%1/%2").arg(chip.count).arg(chip.total), this);
        QPalette palette = count->palette();
        palette.setColor(QPalette::WindowText, SharedColors::supportingCopy(palette));
        count->setPalette(palette);
        count->setObjectName(QStringLiteral("tagCount"));
        row->addWidget(count);
    }
    if (editing) {
        auto* remove = new QToolButton(this);
        remove->setAutoRaise(true);
        remove->setIcon(SymbolIcons::icon("xmark.circle.fill", QColor(0xE5, 0x39, 0x35)));
        remove->setIconSize(QSize(14, 14));
        remove->setAccessibleName(QStringLiteral("Remove tag ") + QString::fromStdString(chip.name));
        remove->setCursor(Qt::PointingHandCursor);
        // The chip only passes the click on; TagsView connects the signal to the model with the
        // tag's id, and the chip goes away at the next refresh.
        connect(remove, &QToolButton::clicked, this, &TagChipView::removeRequested);
        row->addWidget(remove);
        remove_ = remove;
    }
    if (!full_)
        setToolTip(QStringLiteral("On %1 of %2 selected items; removing it changes only those").arg(chip.count).arg(chip.total));
    setAccessibleName(QString::fromStdString(chip.name));
}

QSize TagChipView::sizeHint() const { return layout()->sizeHint(); }

void TagChipView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel outline on pixel centres and keeps it inside the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    QColor fill = SharedColors::mediumFill(palette());
    if (!full_) fill.setAlphaF(fill.alphaF() * 0.4);
    painter.fillPath(path, fill);
    if (!full_) {
        QPen pen(SharedColors::supportingCopy(palette()), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Dash lengths count in pen widths: with a pen of 1 that is 4 pixels drawn and 3 left out.
        pen.setDashPattern({4, 3});
        painter.setPen(pen);
        painter.drawPath(path);
    }
}

// The widgets are built first, then the model is connected, given its undo stack and attached. The
// direct refresh at the end fills the view before the constructor returns, without waiting for a
// posted one.
TagsView::TagsView(ProjectWindowState& window, MediaService& mediaService, TagService& tagService,
                   QUndoStack* undoStack, bool editing, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<TagsViewModel>(mediaService, tagService)), editing_(editing) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (editing) {
        column->addWidget(new FieldLabel(QStringLiteral("Tag"), this));
        field_ = new QLineEdit(this);
        field_->setPlaceholderText(QStringLiteral("Add tag\u2026"));
        field_->setAccessibleName(QStringLiteral("New tag"));
        field_->setFrame(false);
        // The surface behind the field draws its background.
        field_->setAutoFillBackground(false);
        QPalette fieldPalette = field_->palette();
        fieldPalette.setColor(QPalette::Base, Qt::transparent);
        field_->setPalette(fieldPalette);
        field_->installEventFilter(this);
        auto* fieldRow = new QWidget(this);
        auto* fieldLayout = new QHBoxLayout(fieldRow);
        fieldLayout->setContentsMargins(0, 0, 0, 0);
        fieldLayout->addWidget(field_);
        fieldLayout->addWidget(new ClearInputButton(field_, QStringLiteral("Clear tag input"), [this] {
            model_->setNewTag({});
        }, fieldRow));
        column->addWidget(new InputSurfaceFrame(fieldRow, this));
        // textEdited fires for the user's typing but not for setText, so refresh can write the
        // model's text into the field without echoing it back to the model.
        connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setNewTag(text.toStdString()); });
        connect(field_, &QLineEdit::returnPressed, this, [this] { model_->addTag(); });
        suggestionBox_ = new QWidget(this);
        suggestionLayout_ = new QVBoxLayout(suggestionBox_);
        suggestionLayout_->setContentsMargins(0, 0, 0, 0);
        suggestionLayout_->setSpacing(2);
        column->addWidget(suggestionBox_);
    }
    loading_ = new QLabel(QStringLiteral("Loading tags\u2026"), this);
    loading_->setAccessibleName(QStringLiteral("Loading tags"));
    column->addWidget(loading_);
    chipBox_ = new QWidget(this);
    flow_ = new TagsFlowLayout(8, chipBox_);
    column->addWidget(chipBox_);
    // Connected before attach, so that a change signalled while attaching is not lost.
    connect(model_.get(), &TagsViewModel::changed, this, &TagsView::scheduleRefresh);
    model_->setUndoStack(undoStack);
    model_->attach(window);
    refresh();
}

// Defined here because the unique_ptr needs the complete TagsViewModel, which the header only
// declares.
TagsView::~TagsView() = default;

void TagsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The chips take their colours when they are made: a new look makes them again.
    if (event->type() == QEvent::PaletteChange) scheduleRefresh();
}

bool TagsView::eventFilter(QObject* watched, QEvent* event) {
    // Escape clears the field while it holds text; in an empty field it goes on to the window (the
    // edit mode's end).
    const bool keyEvent = event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride;
    if (watched == field_ && keyEvent && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        !field_->text().isEmpty()) {
        // Accepting the override claims Escape for the field, so Qt sends it on as a key press and
        // does not run a shortcut bound to it. The clearing happens at that key press.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return false;
        }
        model_->setNewTag({});
        field_->clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Several changes in one turn of the event loop end in a single refresh. The flag is cleared
// before refresh runs, so a change made during it can post another, and the timer's context object
// drops the call if the view is destroyed first.
void TagsView::scheduleRefresh() {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPosted_ = false;
        refresh();
    });
}

void TagsView::refresh() {
    // Written only when the texts differ, because setText moves the cursor to the end and would
    // disturb typing in the middle of the text.
    if (field_ && field_->text().toStdString() != model_->newTag()) field_->setText(QString::fromStdString(model_->newTag()));
    if (suggestionLayout_) {
        // Deletion waits for the event loop, so a button or chip is not destroyed while its own
        // signal may still be running.
        for (auto* button : suggestions_) button->deleteLater();
        suggestions_.clear();
        for (const auto& name : model_->suggestions()) {
            auto* button = new QToolButton(suggestionBox_);
            button->setText(QString::fromStdString(name));
            button->setAutoRaise(true);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            button->setCursor(Qt::PointingHandCursor);
            button->setAccessibleName(QStringLiteral("Add existing tag ") + QString::fromStdString(name));
            // The name is captured by value, since the loop variable refers into a list that does
            // not outlive the refresh's use of it.
            connect(button, &QToolButton::clicked, this, [this, name] { model_->selectSuggestion(name); });
            suggestionLayout_->addWidget(button, 0, Qt::AlignLeft);
            suggestions_.push_back(button);
        }
        suggestionBox_->setVisible(!suggestions_.empty());
    }
    loading_->setVisible(model_->isLoadingTags());
    for (auto* chip : chips_) {
        // Taken out of the flow at once: the widget lives on until the event loop deletes it and
        // would otherwise still take up room among the new chips.
        flow_->removeWidget(chip);
        chip->deleteLater();
    }
    chips_.clear();
    if (!model_->isLoadingTags())
        for (const auto& chip : model_->tagChips()) {
            auto* view = new TagChipView(chip, editing_, chipBox_);
            const QUuid id = chip.id;
            connect(view, &TagChipView::removeRequested, this, [this, id] { model_->removeTag(id); });
            flow_->addWidget(view);
            chips_.push_back(view);
        }
    // Hidden when it holds no chip, so that the column does not keep spacing for an empty box.
    chipBox_->setVisible(!chips_.empty());
    updateGeometry();
}

}  // namespace vardel

#include "moc_tags_view.cpp"
