/*
 * Builds the import dialog once and from then on only redraws it. The constructor lays out the
 * header, the three steps and the footer, keeps the widgets that change in Parts, and wires the
 * buttons to calls on the sheet's model. The model's changed signal comes back to refresh(), which
 * reads the whole state again and decides what is shown, enabled and worded. Since refresh() works
 * from the model alone, it may run at any time after the constructor has made the parts.
 */
#include "Vardel/localform/views/import_model_sheet.h"

#include "Vardel/components/pickers.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/localform/import_model_sheet_model.h"
#include "Vardel/localform/local_model_store_reading.h"
#include "Vardel/localform/views/tinted_labels.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace vardel {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The tint goes through setLabelTint and not into a style sheet, because changeEvent() later calls
// retintLabels for the whole sheet when the look changes.
QLabel* caption(QWidget* parent, const QString& name, SymbolTint tint = SymbolTint::secondary) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(textFont(TextStyle::caption));
    label->setWordWrap(true);
    setLabelTint(label, tint);
    return label;
}

void tint(QLabel* label, SymbolTint t) {
    setLabelTint(label, t);
}

// Makes a numbered block and hands its column back through body, which must not be null; the
// caller adds the step's widgets below the title. The call with 2 and "Choose the folder" gives a
// block titled "2. Choose the folder".
QWidget* step(QWidget* parent, int number, const QString& text, QVBoxLayout** body) {
    auto* w = new QWidget(parent);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("%1. %2").arg(number).arg(text), w);
    title->setFont(textFont(TextStyle::subheadline, QFont::DemiBold));
    l->addWidget(title);
    *body = l;
    return w;
}

}  // namespace

// The widgets that refresh() needs again. Their Qt parents own them, so these are plain pointers.
// Exactly one of familyPicker and familyName is set, depending on whether the family can be
// chosen, and refresh() tests both for null. The sheet holds the struct in a shared_ptr, whose
// deleter is fixed where make_shared runs, so the header needs only the forward declaration.
struct ImportModelSheet::Parts {
    QLabel* unavailable = nullptr;
    FillingPopUpPicker* familyPicker = nullptr;
    QLabel* familyName = nullptr;
    QLabel* license = nullptr;
    QPushButton* chooseFolder = nullptr;
    QWidget* folderLine = nullptr;
    SymbolView* folderSymbol = nullptr;
    SymbolView* problemSymbol = nullptr;
    QLabel* folderPath = nullptr;
    QLabel* folderProblem = nullptr;
    QLabel* freeSpace = nullptr;
    QLabel* waitGeneration = nullptr;
    QLabel* waitOther = nullptr;
    QWidget* progress = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* progressText = nullptr;
    QLabel* finished = nullptr;
    QLabel* error = nullptr;
    QPushButton* close = nullptr;
    QPushButton* cancelImport = nullptr;
    QPushButton* dismiss = nullptr;
    QPushButton* import = nullptr;
};

// The model is a child of the sheet and is deleted with it. The family may be none, in which case
// the model starts from one of its own and the user can pick another.
ImportModelSheet::ImportModelSheet(LocalModelStoreReading* store, std::optional<ImportableModelFamily> family,
                                   QWidget* parent)
    : QDialog(parent), model_(new ImportModelSheetModel(store, std::move(family), this)),
      parts_(std::make_shared<Parts>()) {
    setObjectName("importModelSheet");
    setWindowTitle(QStringLiteral("Import Model"));
    // The sheet deletes itself once closed, and reject() counts as closing, so whoever opens it
    // must not keep a bare pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(520);
    setMinimumHeight(400);
    resize(520, 520);
    auto& p = *parts_;
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* headerBox = new QWidget(this);
    auto* headerRow = new QHBoxLayout(headerBox);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* header = new QLabel(QStringLiteral("Import Model"), headerBox);
    header->setFont(textFont(TextStyle::headline, QFont::DemiBold));
    headerRow->addWidget(header);
    root->addWidget(headerBox);
    root->addWidget(new HairlineDivider(Qt::Horizontal, this));

    // Only the steps scroll: the area takes all the stretch, while header and footer keep their
    // height. The body follows the viewport's width, which the wrapped captions need in order to
    // wrap.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);

    p.unavailable = new QLabel(body);
    p.unavailable->setObjectName("unavailableBanner");
    p.unavailable->setWordWrap(true);
    p.unavailable->setContentsMargins(10, 8, 10, 8);
    // The last number is an alpha out of 255: 38 is about 15 per cent, so the red only tints what
    // lies behind it.
    p.unavailable->setStyleSheet(QStringLiteral("QLabel { border-radius: 8px; background: rgba(215, 58, 49, 38); }"));
    column->addWidget(p.unavailable);

    auto* familyBlock = new QWidget(body);
    auto* familyColumn = new QVBoxLayout(familyBlock);
    familyColumn->setContentsMargins(0, 0, 0, 0);
    familyColumn->setSpacing(4);
    // Asked once, here. A sheet that starts with a fixed family name never turns into one with a
    // picker.
    if (model_->choosesFamily()) {
        familyColumn->addWidget(new FieldLabel(QStringLiteral("Model"), familyBlock));
        std::vector<PickerOption> options;
        // Each row shows the display name and carries the id; the id is what selectionChosen hands
        // back to selectFamily().
        for (const auto& f : ImportableModelFamily::all()) options.push_back({q(f.displayName), q(f.id)});
        p.familyPicker = new FillingPopUpPicker(QStringLiteral("Model"), options, q(model_->family().id), std::nullopt,
                                                familyBlock);
        p.familyPicker->setObjectName("familyPicker");
        connect(p.familyPicker, &FillingPopUpPicker::selectionChosen, this,
                [this](const QVariant& v) { model_->selectFamily(v.toString().toStdString()); });
        familyColumn->addWidget(p.familyPicker);
    } else {
        p.familyName = new QLabel(q(model_->family().displayName), familyBlock);
        p.familyName->setObjectName("familyName");
        p.familyName->setFont(textFont(TextStyle::body, QFont::Medium));
        p.familyName->setContentsMargins(12, 12, 12, 12);
        p.familyName->setStyleSheet(QStringLiteral("QLabel { border-radius: 8px; background: rgba(128, 128, 128, 30); }"));
        familyColumn->addWidget(p.familyName);
    }
    p.license = caption(familyBlock, "licenseLine");
    // Rich text is needed for the link that refresh() writes; with external links on, the label
    // opens it without a slot.
    p.license->setTextFormat(Qt::RichText);
    p.license->setOpenExternalLinks(true);
    familyColumn->addWidget(p.license);
    column->addWidget(familyBlock);

    QVBoxLayout* one = nullptr;
    column->addWidget(step(body, 1, QStringLiteral("Download the model"), &one));
    auto* detail = caption(body, "downloadDetail");
    detail->setText(QStringLiteral("Download the model\u2019s files into one folder, from Hugging Face or another source "
                                   "of your choice."));
    one->addWidget(detail);
    auto* openPage = new QPushButton(QStringLiteral("Open on Hugging Face"), body);
    // The address is read at the click, so it is the page of the family picked by then.
    connect(openPage, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl(q(model_->family().officialPageURL))); });
    one->addWidget(openPage, 0, Qt::AlignLeft);

    QVBoxLayout* two = nullptr;
    column->addWidget(step(body, 2, QStringLiteral("Choose the folder"), &two));
    p.chooseFolder = new QPushButton(QStringLiteral("Choose Folder\u2026"), body);
    p.chooseFolder->setObjectName("chooseFolder");
    connect(p.chooseFolder, &QPushButton::clicked, this, [this] {
        // A chooser set with setFolderChooser() takes the dialog's place and answers at once. It
        // is looked up at the click, so it can be set after construction. No answer leaves the
        // earlier folder as it was.
        if (chooser_) {
            if (auto folder = chooser_()) model_->chooseFolder(*folder);
            return;
        }
        // The dialog doesn't block: open() returns at once and the folder arrives through
        // fileSelected. Cancelling emits no such signal, so the earlier folder stays.
        auto* dialog = new QFileDialog(this, QStringLiteral("Choose the folder that holds the model\u2019s downloaded files."));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        connect(dialog, &QFileDialog::fileSelected, this,
                [this](const QString& folder) { model_->chooseFolder(std::filesystem::path(folder.toStdString())); });
        dialog->open();
    });
    two->addWidget(p.chooseFolder, 0, Qt::AlignLeft);
    p.folderLine = new QWidget(body);
    auto* folderRow = new QHBoxLayout(p.folderLine);
    folderRow->setContentsMargins(0, 0, 0, 0);
    folderRow->setSpacing(4);
    // Both symbols sit in the row, and refresh() shows one of them: the plain folder, or the red
    // one when the folder has a problem.
    p.folderSymbol = new SymbolView("folder", SymbolTint::secondary, 14, p.folderLine);
    folderRow->addWidget(p.folderSymbol);
    p.problemSymbol = new SymbolView("xmark.octagon.fill", SymbolTint::red, 14, p.folderLine);
    folderRow->addWidget(p.problemSymbol);
    p.folderPath = caption(p.folderLine, "folderPath");
    // Wrapping is off because refresh() shortens the path to a single line.
    p.folderPath->setWordWrap(false);
    folderRow->addWidget(p.folderPath, 1);
    two->addWidget(p.folderLine);
    p.folderProblem = caption(body, "folderProblem", SymbolTint::red);
    two->addWidget(p.folderProblem);

    QVBoxLayout* three = nullptr;
    column->addWidget(step(body, 3, QStringLiteral("Import"), &three));
    p.freeSpace = caption(body, "freeSpace");
    three->addWidget(p.freeSpace);
    p.waitGeneration = caption(body, "waitGeneration", SymbolTint::orange);
    p.waitGeneration->setText(QStringLiteral("Wait for local generation to finish before importing."));
    three->addWidget(p.waitGeneration);
    p.waitOther = caption(body, "waitOther", SymbolTint::orange);
    p.waitOther->setText(QStringLiteral("Wait for the current download, import or verification to finish."));
    three->addWidget(p.waitOther);
    // Bar and text share one box, so refresh() hides both with one call and leaves no gap in the
    // column.
    p.progress = new QWidget(body);
    p.progress->setObjectName("importProgress");
    auto* progressColumn = new QVBoxLayout(p.progress);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(4);
    p.bar = new QProgressBar(p.progress);
    p.bar->setTextVisible(false);
    p.bar->setMaximumHeight(6);
    progressColumn->addWidget(p.bar);
    p.progressText = caption(p.progress, "progressText");
    progressColumn->addWidget(p.progressText);
    three->addWidget(p.progress);
    p.finished = caption(body, "finishedLine", SymbolTint::green);
    three->addWidget(p.finished);
    p.error = caption(body, "importError", SymbolTint::red);
    three->addWidget(p.error);
    column->addStretch(1);

    root->addWidget(new HairlineDivider(Qt::Horizontal, this));
    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 16, 16, 16);
    footerRow->addStretch(1);
    // This button and the dismiss button do the same thing, reject(), but are never shown
    // together: this one stands there during an import, the other at all other times. Neither
    // stops an import; only the cancel button asks the model for that.
    p.close = new QPushButton(QStringLiteral("Close"), footer);
    p.close->setObjectName("closeButton");
    connect(p.close, &QPushButton::clicked, this, &QDialog::reject);
    footerRow->addWidget(p.close);
    p.cancelImport = new QPushButton(QStringLiteral("Cancel Import"), footer);
    p.cancelImport->setObjectName("cancelImportButton");
    connect(p.cancelImport, &QPushButton::clicked, this, [this] { model_->cancelImport(); });
    footerRow->addWidget(p.cancelImport);
    p.dismiss = new QPushButton(footer);
    p.dismiss->setObjectName("dismissButton");
    connect(p.dismiss, &QPushButton::clicked, this, &QDialog::reject);
    footerRow->addWidget(p.dismiss);
    p.import = new QPushButton(QStringLiteral("Import"), footer);
    p.import->setObjectName("importButton");
    // Return presses this button unless another push button has the focus.
    p.import->setDefault(true);
    connect(p.import, &QPushButton::clicked, this, [this] { model_->startImport(); });
    footerRow->addWidget(p.import);
    root->addWidget(footer);

    // The refresh waits for the next turn of the event loop. The model can announce a change while
    // a widget is still in its own signal, as when the picker calls selectFamily(), and refreshing
    // at once would alter that picker in the middle of it. With the sheet as context, the call is
    // dropped if the sheet is deleted first.
    connect(model_, &ImportModelSheetModel::changed, this, [this] { QTimer::singleShot(0, this, &ImportModelSheet::refresh); });
    refresh();
}

void ImportModelSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (changesLook(event)) retintLabels(this);
}

// Texts are written even for widgets that are hidden in the same pass, so nothing stale appears
// when one is shown later.
void ImportModelSheet::refresh() {
    auto& p = *parts_;
    auto& m = *model_;
    const auto reason = m.unavailableReason();
    p.unavailable->setVisible(reason.has_value());
    p.unavailable->setText(q(reason.value_or("")));
    const bool importing = m.isImporting();
    if (p.familyPicker) {
        p.familyPicker->setSelection(q(m.family().id));
        p.familyPicker->setEnabled(!importing);
    }
    if (p.familyName) p.familyName->setText(q(m.family().displayName));
    // Name and address are escaped because an ampersand or a quote would break the markup. Both go
    // into a single arg() call, which fills the places in one pass, so a "%20" in the address is
    // not taken for a place.
    p.license->setText(QStringLiteral("License: %1 <a href=\"%2\">View License</a>")
                           .arg(q(m.family().licenseName).toHtmlEscaped(), q(m.family().licenseURL).toHtmlEscaped()));
    p.chooseFolder->setEnabled(!importing);
    p.folderLine->setVisible(m.folder().has_value());
    if (m.folder()) {
        const bool problem = m.folderProblem().has_value();
        p.folderSymbol->setVisible(!problem);
        p.problemSymbol->setVisible(problem);
        // The path loses its middle, so the drive and the last folder stay readable. The 440
        // pixels fit the fixed width: 520 less two margins of 16 leaves 488, and the symbol and a
        // scroll bar need some of that.
        p.folderPath->setText(p.folderPath->fontMetrics().elidedText(q(m.folder()->string()), Qt::ElideMiddle, 440));
        tint(p.folderPath, problem ? SymbolTint::red : SymbolTint::secondary);
    }
    p.folderProblem->setVisible(m.folderProblem().has_value());
    p.folderProblem->setText(q(m.folderProblem().value_or("")));
    p.freeSpace->setText(q(m.freeSpaceText()));
    // Exactly the required number of bytes is enough; one byte less turns the line red.
    tint(p.freeSpace, m.availableBytes() >= m.requiredBytes() ? SymbolTint::secondary : SymbolTint::red);
    // Hidden during an import, since this wait concerns only the start of one.
    p.waitGeneration->setVisible(!importing && m.modelsInUse());
    p.waitOther->setVisible(m.otherWorkInProgress());
    const auto progress = m.progress();
    p.progress->setVisible(progress.has_value());
    if (progress) {
        if (progress->indeterminate) {
            // An empty range makes QProgressBar show a busy indicator without a value.
            p.bar->setRange(0, 0);
        } else {
            // The range is set again on each pass because the bar may have been busy before. The
            // fraction is cut to thousandths: 0.4567 becomes 456.
            p.bar->setRange(0, 1000);
            p.bar->setValue(int(progress->fraction * 1000));
        }
        p.progressText->setText(q(progress->text));
    }
    p.finished->setVisible(m.isFinished());
    p.finished->setText(q(m.family().displayName) + QStringLiteral(" is ready to use."));
    p.error->setVisible(m.error().has_value());
    p.error->setText(q(m.error().value_or("")));
    // The footer has three states: "Close" and "Cancel Import" while importing, "Cancel" and
    // "Import" before that, and "Done" alone once finished.
    p.close->setVisible(importing);
    p.cancelImport->setVisible(importing);
    p.dismiss->setVisible(!importing);
    p.dismiss->setText(m.isFinished() ? QStringLiteral("Done") : QStringLiteral("Cancel"));
    p.import->setVisible(!importing && !m.isFinished());
    p.import->setEnabled(m.canImport());
}

}  // namespace vardel

#include "moc_import_model_sheet.cpp"
