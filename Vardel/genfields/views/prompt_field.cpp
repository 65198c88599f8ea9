/*
 * Builds the row for one prompt and carries text two ways: typing leaves through textEdited(), and
 * the owner's text enters through setText(). The snippet button runs toggleLibrary(), which has
 * the caret tracker record the selection before it announces the library; insertSnippet() later
 * uses that record to merge the snippet into the prompt. libraryVisible_ ties the button, the
 * popover's own closing and the insertion together, so that each closing is signalled once. The
 * editor does not scroll, so its height is measured again after text and size changes.
 */
#include "Vardel/genfields/views/prompt_field.h"

#include "Vardel/components/popover.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/genfields/snippet_insertion.h"
#include "Vardel/genfields/views/prompt_text_editor.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace vardel {

std::optional<std::string> snippetCategory(const TemplateParameter& parameter) { return parameter.promptTarget(); }

PromptFieldView::PromptFieldView(TemplateParameter parameter, const QString& text, std::optional<QString> validationError,
                                 QWidget* parent)
    : QWidget(parent), parameter_(std::move(parameter)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    label_ = new FieldLabel(QString::fromStdString(parameter_.label));
    label_->setError(std::move(validationError));
    header->addWidget(label_);
    header->addStretch(1);
    snippets_ = new QToolButton;
    snippets_->setText(QStringLiteral("Snippets"));
    snippets_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    snippets_->setAutoRaise(true);
    snippets_->setCursor(Qt::PointingHandCursor);
    snippets_->setFont(textFont(TextStyle::subheadline));
    snippets_->setToolTip(QStringLiteral("Prompt Library: insert a saved snippet at the cursor"));
    snippets_->setAccessibleName(QStringLiteral("Snippets"));
    snippets_->setAccessibleDescription(QStringLiteral("Insert a saved prompt snippet"));
    // A click does not take the keyboard focus with this policy. That matters because
    // captureCaret() records nothing unless the editor still has the focus when toggleLibrary()
    // runs.
    snippets_->setFocusPolicy(Qt::TabFocus);
    header->addWidget(snippets_);
    column->addLayout(header);

    editor_ = new PromptTextEditor(text);
    editor_->setFont(textFont(TextStyle::body));
    editor_->setAccessibleName(QString::fromStdString(parameter_.label));
    editor_->setTabChangesFocus(true);
    surface_ = new InputSurfaceFrame(editor_);
    surface_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(surface_);
    caret_ = std::make_unique<PromptCaretTracker>(editor_);

    // The height is settled before the owner hears of the edit, so its handlers already see the
    // new size.
    connect(editor_, &PromptTextEditor::edited, this, [this](const QString& edited) {
        updateHeight();
        emit textEdited(edited);
    });
    // Also covers text written by setBoundText(), which changes the document without emitting
    // edited().
    connect(editor_, &QPlainTextEdit::textChanged, this, &PromptFieldView::updateHeight);
    connect(snippets_, &QToolButton::clicked, this, &PromptFieldView::toggleLibrary);
    // The null event stands for "apply the colours now"; it must come after the button and the
    // editor exist.
    changeEvent(nullptr);
    updateHeight();
}

// Defined here because the header only forward-declares PromptCaretTracker, and unique_ptr needs
// the complete type to delete it.
PromptFieldView::~PromptFieldView() = default;

void PromptFieldView::setText(const QString& text) {
    editor_->setBoundText(text);
    updateHeight();
}

// Reads the editor, which can differ from the last setText() value while the editor is holding
// that value back.
QString PromptFieldView::text() const { return editor_->toPlainText(); }

void PromptFieldView::setValidationError(std::optional<QString> error) { label_->setError(std::move(error)); }

void PromptFieldView::setSnippetProvider(SnippetProvider provider) { provider_ = std::move(provider); }

void PromptFieldView::setLibraryOpenedRecorder(std::function<void()> recorder) { recorder_ = std::move(recorder); }

void PromptFieldView::toggleLibrary() {
    if (libraryVisible_) {
        // Cleared before close(), so the closed handler finds it false and the signal below is the
        // single one sent.
        libraryVisible_ = false;
        if (popover_) popover_->close();
        emit snippetLibraryClosed();
        return;
    }
    // Must precede the popover and the host's signal, since either may move the focus away from
    // the editor.
    caret_->captureCaret();
    if (recorder_) recorder_();
    libraryVisible_ = true;
    if (provider_) showBuiltInLibrary();
    emit snippetLibraryRequested(snippets_, snippetCategory(parameter_));
}

void PromptFieldView::showBuiltInLibrary() {
    if (popover_) popover_->deleteLater();
    popover_ = new Popover(snippets_);
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(2);
    // Asked at every opening, so the list reflects what the provider returns at that moment.
    const std::vector<PromptSnippet> snippets = provider_(snippetCategory(parameter_));
    if (snippets.empty()) {
        auto* none = new QLabel(QStringLiteral("No saved snippets yet."));
        none->setFont(textFont(TextStyle::caption));
        list->addWidget(none);
    }
    for (const PromptSnippet& snippet : snippets) {
        auto* button = new QPushButton(snippet.title);
        button->setFlat(true);
        button->setToolTip(snippet.body + QStringLiteral("\n\nClick to insert at the cursor; Alt-click to replace the selection."));
        button->setAccessibleName(snippet.title);
        // The body is copied into the handler because the snippet list is local to this method.
        // Alt is read at the click, not when the popover opens.
        connect(button, &QPushButton::clicked, this, [this, body = snippet.body] {
            insertSnippet(body, QApplication::keyboardModifiers().testFlag(Qt::AltModifier));
        });
        list->addWidget(button);
    }
    popover_->setContent(content);
    // Handles a popover that closes by itself. When the button or an insertion closes it, the flag
    // is already false and nothing is sent twice.
    connect(popover_, &Popover::closed, this, [this] {
        if (!libraryVisible_) return;
        libraryVisible_ = false;
        emit snippetLibraryClosed();
    });
    popover_->present();
}

// Merges the snippet with the current text in character positions, then lets the tracker write the
// whole result as one edit.
void PromptFieldView::insertSnippet(const QString& body, bool replacing) {
    const QString current = editor_->toPlainText();
    const int end = characterCount(current);
    // Without a captured caret both ends sit after the last character, so "cat" gives 3 and 3 and
    // the snippet is appended.
    int start = end, stop = end;
    if (const auto range = caret_->savedCharacterRange()) {
        start = range->first;
        stop = range->second;
    }
    const SnippetInsertion inserted = insertingSnippet(body, current, start, stop, replacing);
    if (!caret_->replaceText(current, inserted.text, inserted.caret)) {
        // Nothing was captured: the text goes in through the binding, as if the owner set it.
        editor_->setBoundText(inserted.text);
        // setBoundText() suppresses the editor's own report, so the owner has to be told here;
        // after a successful replaceText() the edited() connection has already done it.
        emit textEdited(inserted.text);
    }
    libraryVisible_ = false;
    if (popover_) popover_->close();
    emit snippetLibraryClosed();
    updateHeight();
}

int PromptFieldView::editingAreaHeight() const { return editor_->height(); }

// Adds up the laid-out height of each paragraph, wrapped lines included. With a text height of 68
// the area is 68 + 12 + 2 = 82; with 17 it would be 31, so the minimum of 60 applies.
void PromptFieldView::updateHeight() {
    QTextDocument* document = editor_->document();
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    qreal height = 0;
    // Summed block by block because the plain-text layout gives its document size in lines rather
    // than pixels.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        height += layout->blockBoundingRect(block).height();
    // Falls back to one line of text when the layout yields no height.
    if (height <= 0) height = QFontMetricsF(editor_->font()).lineSpacing();
    const int area = std::max(kMinimumHeight,
                              static_cast<int>(std::ceil(height)) + 2 * PromptTextEditor::kVerticalInset + 2);
    editor_->setFixedHeight(area);
}

// A new width changes where lines wrap, and so how many there are. The height set in response does
// not affect wrapping, so this settles.
void PromptFieldView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateHeight();
}

void PromptFieldView::changeEvent(QEvent* event) {
    if (event) QWidget::changeEvent(event);
    if (!event || event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        const QColor tint = palette().color(QPalette::Link);
        snippets_->setIcon(SymbolIcons::icon("text.book.closed", tint));
        // Starts from the child's current palette and changes one role, leaving its other colours
        // alone.
        QPalette p = snippets_->palette();
        p.setColor(QPalette::ButtonText, tint);
        snippets_->setPalette(p);
        QPalette e = editor_->palette();
        e.setColor(QPalette::Text, SharedColors::valueText(palette()));
        e.setColor(QPalette::Base, Qt::transparent);
        editor_->setPalette(e);
    }
}

}  // namespace vardel

#include "moc_prompt_field.cpp"
