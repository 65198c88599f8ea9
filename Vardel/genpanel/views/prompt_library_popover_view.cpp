/*
 * Shows the saved snippets as a searchable list and, in a second widget, a small form for writing
 * one. The list keeps no snippets of its own: refresh() rebuilds the rows from the model, so a
 * row's number is also the snippet's index there, and clicks and menu actions rely on that. What
 * the user chooses leaves through callbacks, each tested before it is called, so an absent one
 * just makes its control do nothing. The form hands back cleaned text the same way and leaves
 * closing itself to its owner.
 */
#include "Vardel/genpanel/views/prompt_library_popover_view.h"

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/genpanel/prompt_library_popover_view_model.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/support/text_folding.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace vardel {

// Builds all the widgets first and fills them last, because refresh() touches the list, the hint,
// the empty state and the save button without null checks.
PromptLibraryPopoverView::PromptLibraryPopoverView(PromptLibraryPopoverViewModel& model, std::optional<std::string> category,
                                                   Actions actions, QUndoStack* undoStack, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)), undoStack_(undoStack) {
    setFixedSize(320, 360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("PROMPT LIBRARY"));
    title->setFont(textFont(TextStyle::subheadline, QFont::Medium));
    title->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addStretch();
    auto* plus = new SymbolButton("plus", QStringLiteral("New snippet"), 20, 14);
    plus->setToolTip(QStringLiteral("New snippet"));
    connect(plus, &QAbstractButton::clicked, this, [this] {
        if (actions_.edit) actions_.edit(PromptEditorRequest::newSnippet());
    });
    header->addWidget(plus);
    column->addLayout(header);
    column->addSpacing(8);

    search_ = new QLineEdit;
    search_->setPlaceholderText(QStringLiteral("Search snippets\u2026"));
    // The model must have the new text before refresh(), which reads both the matching snippets
    // and the search text back from it.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.setSearchText(text);
        refresh();
    });
    column->addWidget(search_);
    column->addSpacing(8);

    hint_ = new QLabel(QStringLiteral("Click to insert at the cursor. Alt-click to replace the selection (or the whole "
                                      "prompt if nothing is selected)."));
    hint_->setWordWrap(true);
    hint_->setFont(textFont(TextStyle::caption2));
    hint_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(hint_);
    column->addSpacing(4);

    rows_ = new QStandardItemModel(this);
    list_ = new QListView;
    list_->setModel(rows_);
    list_->setFrameShape(QFrame::NoFrame);
    // Standard items are editable by default; without this a double click would open an inline
    // editor over the row's text.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setWordWrap(true);
    list_->setSpacing(6);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The clicked signal carries no modifiers, so Alt is read from the application at the moment
    // of the click; held, it turns inserting into replacing.
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        insertRow(index.row(), QApplication::keyboardModifiers().testFlag(Qt::AltModifier));
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = list_->indexAt(at);
        if (!index.isValid()) return;
        const int row = index.row();
        QMenu menu(this);
        // The actions keep the row number, not the model index: the menu runs its own event loop,
        // during which a refresh() can clear the rows and invalidate the index. For the same
        // reason the range is tested when the action fires.
        menu.addAction(QStringLiteral("Edit"), this, [this, row] {
            if (actions_.edit && row < int(model_.snippets().size()))
                actions_.edit(PromptEditorRequest::edit(model_.snippets()[std::size_t(row)]));
        });
        menu.addSeparator();
        menu.addAction(QStringLiteral("Delete"), this, [this, row] { deleteRow(row); });
        menu.exec(list_->viewport()->mapToGlobal(at));
    });
    column->addWidget(list_, 1);

    // Has the same stretch as the list, and refresh() shows exactly one of the two, so the button
    // below keeps its place at the bottom.
    empty_ = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(new SymbolView("text.quote", SymbolTint::secondary, 24), 0, Qt::AlignHCenter);
    emptyTitle_ = new QLabel;
    emptyTitle_->setFont(textFont(TextStyle::headline));
    emptyTitle_->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyDescription_ = new QLabel;
    emptyDescription_->setWordWrap(true);
    emptyDescription_->setAlignment(Qt::AlignHCenter);
    emptyDescription_->setFont(textFont(TextStyle::caption));
    emptyDescription_->setForegroundRole(QPalette::PlaceholderText);
    emptyColumn->addWidget(emptyDescription_);
    column->addWidget(empty_, 1);

    column->addSpacing(8);
    saveCurrent_ = new QPushButton(QStringLiteral("Save Current Prompt"));
    saveCurrent_->setFlat(true);
    saveCurrent_->setFont(textFont(TextStyle::caption));
    connect(saveCurrent_, &QPushButton::clicked, this, [this] {
        if (actions_.edit) actions_.edit(PromptEditorRequest::saveCurrent());
    });
    column->addWidget(saveCurrent_, 0, Qt::AlignLeft);

    // Connected before appear(), so that a change announced while the model loads is not missed;
    // the refresh() after it draws the first content even if nothing was announced.
    connect(&model_, &PromptLibraryPopoverViewModel::snippetsChanged, this, &PromptLibraryPopoverView::refresh);
    model_.appear(std::move(category));
    refresh();
}

// Rebuilds every row instead of patching single ones, which also drops the list's current row.
// Runs after each search edit and each change the model announces.
void PromptLibraryPopoverView::refresh() {
    rows_->clear();
    for (const auto& snippet : model_.snippets()) {
        // Line breaks and runs of spaces collapse to single spaces, so the newline put after the
        // title below is what separates the two parts of the row.
        QString body = QString::fromStdString(snippet->body()).simplified();
        // The preview is at most 120 characters, ellipsis included: a body of 120 stays whole, one
        // of 121 becomes its first 119 and the ellipsis.
        if (body.size() > 120) body = body.left(119) + QChar(0x2026);
        auto* item = new QStandardItem(QString::fromStdString(snippet->title()) + QStringLiteral("\n") + body);
        item->setData(QStringLiteral("Insert snippet ") + QString::fromStdString(snippet->title()), Qt::AccessibleTextRole);
        item->setToolTip(QString::fromStdString(snippet->body()));
        rows_->appendRow(item);
    }
    const bool none = model_.snippets().empty();
    list_->setVisible(!none);
    hint_->setVisible(!none);
    empty_->setVisible(none);
    // An empty list has two meanings: with a search text nothing matched, without one there is
    // nothing to show yet. With snippets present the labels keep their old text, unseen.
    if (none && !model_.searchText().isEmpty()) {
        emptyTitle_->setText(QStringLiteral("No Results for \u201C") + model_.searchText() + QStringLiteral("\u201D"));
        emptyDescription_->setText(QStringLiteral("Check the spelling or try a new search."));
    } else if (none) {
        emptyTitle_->setText(QStringLiteral("No snippets"));
        emptyDescription_->setText(QStringLiteral(
            "No saved snippets. Snippets are reusable pieces of prompt text; save one with + or Save Current Prompt, "
            "then click it to insert it at the cursor."));
    }
    // A prompt of nothing but whitespace counts as empty, and so does a missing text callback;
    // both disable the button.
    const QString text = actions_.text ? actions_.text() : QString();
    saveCurrent_->setEnabled(!trimmedWhitespace(text.toStdString()).empty());
}

// Hands the full body, not the shortened preview, to the insert callback. The snippet is held in a
// local, so the later steps don't look it up again by a row that may have moved. Dismissing comes
// last, and nothing of the view is used after it.
void PromptLibraryPopoverView::insertRow(int row, bool replacing) {
    if (row < 0 || row >= int(model_.snippets().size())) return;
    const auto snippet = model_.snippets()[std::size_t(row)];
    if (actions_.insert) actions_.insert(QString::fromStdString(snippet->body()), replacing);
    model_.recordUse(snippet);
    if (actions_.dismiss) actions_.dismiss();
}

// Doesn't touch the rows itself: they follow when the model announces the change, through the
// connection made in the constructor.
void PromptLibraryPopoverView::deleteRow(int row) {
    if (row < 0 || row >= int(model_.snippets().size())) return;
    model_.deleteSnippet(model_.snippets()[std::size_t(row)], undoStack_);
}

// The editing flag changes only the heading; new and existing snippets are saved along the same
// path.
PromptSnippetEditView::PromptSnippetEditView(bool editing, QString title, QString body,
                                             std::function<void(const QString&, const QString&)> onSave,
                                             std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), onSave_(std::move(onSave)) {
    setFixedWidth(360);
    setMinimumHeight(280);
    setMaximumHeight(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    heading_ = new QLabel(editing ? QStringLiteral("Edit Snippet") : QStringLiteral("New Snippet"));
    heading_->setFont(textFont(TextStyle::headline));
    column->addWidget(heading_);
    auto* titleGroup = new QVBoxLayout;
    titleGroup->setSpacing(4);
    titleGroup->addWidget(new FieldLabel(QStringLiteral("Title")));
    title_ = new QLineEdit(title);
    title_->setPlaceholderText(QStringLiteral("Snippet name"));
    titleGroup->addWidget(title_);
    column->addLayout(titleGroup);
    auto* bodyGroup = new QVBoxLayout;
    bodyGroup->setSpacing(4);
    bodyGroup->addWidget(new FieldLabel(QStringLiteral("Prompt")));
    body_ = new QPlainTextEdit(body);
    body_->setMinimumHeight(80);
    body_->setMaximumHeight(200);
    bodyGroup->addWidget(body_);
    column->addLayout(bodyGroup, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });
    // Clicks the button instead of calling the callback, so Escape and Cancel share one path. The
    // default shortcut context covers the whole window, so it works from either field.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    buttons->addWidget(cancel);
    save_ = new QPushButton(QStringLiteral("Save"));
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &PromptSnippetEditView::save);
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), title_);
    // Limits Return to the title field. With the default window-wide context it would also be
    // taken from the prompt editor, where it has to start a new line.
    enter->setContext(Qt::WidgetShortcut);
    connect(enter, &QShortcut::activated, this, &PromptSnippetEditView::save);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(title_, &QLineEdit::textChanged, this, &PromptSnippetEditView::update);
    connect(body_, &QPlainTextEdit::textChanged, this, &PromptSnippetEditView::update);
    // The texts passed to the constructor were set before these connections existed, so the
    // button's first state has to be worked out by hand.
    update();
}

// Replacing the text emits textChanged, so the Save button is evaluated again without a further
// call.
void PromptSnippetEditView::setBody(const QString& body) { body_->setPlainText(body); }

// Hides QWidget::update(): called on this type, the name sets the button's state and doesn't
// request a repaint.
void PromptSnippetEditView::update() { save_->setEnabled(snippetCanBeSaved(title_->text(), body_->toPlainText())); }

// Tests the fields again because Return in the title comes here directly, without passing the
// button and its disabled state. The callback receives the cleaned title and body, not the raw
// field contents.
void PromptSnippetEditView::save() {
    if (!snippetCanBeSaved(title_->text(), body_->toPlainText())) return;
    if (onSave_) onSave_(cleanedSnippetTitle(title_->text()), cleanedSnippetBody(body_->toPlainText()));
}

}  // namespace vardel

#include "moc_prompt_library_popover_view.cpp"
