/*
 * Shows the local models as a dialog with one row per model, and asks the user before a new
 * download or a deletion. The panel model's signals lead to refresh, which updates the usage and
 * message lines and has rebuildRows replace all rows from the store's current states. A row's
 * buttons either call the panel model directly or open one of the confirm functions, whose
 * callback calls it once the user agrees. These questions do not block: they return at once and
 * are answered later, so their callbacks hold copies of the descriptor and a guarded pointer to
 * the panel model.
 */
#include "Vardel/localform/views/local_models_view.h"
#include "Vardel/support/byte_count_text.h"

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/local/local_generation_timing.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/local_model_status.h"
#include "Vardel/localform/views/import_model_sheet.h"
#include "Vardel/localform/views/local_model_status_views.h"
#include "Vardel/localform/views/tinted_labels.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString totalText(const LocalModelDescriptor& model) {
    return q(modelSizeText(model));
}

// Wrapping and the secondary tint are the defaults here. A caller that needs something else
// changes the label afterwards, as the usage line does with wrapping and refresh does with the
// message's tint.
QLabel* styled(const QString& text, TextStyle style, QPalette::ColorRole role, QWidget* parent, bool secondary = true) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(style));
    label->setWordWrap(true);
    if (secondary) setLabelTint(label, SymbolTint::secondary);
    (void)role;
    return label;
}

}  // namespace

// Each paragraph is one list entry, and the join puts a blank line between them. The plus signs
// bind tighter than the stream operator, so the size, the hub's name and the closing sentences
// form a single first paragraph. The credit gets its own paragraph only when the license has one.
QString downloadConfirmationMessage(const LocalModelDescriptor& model, const std::string& hubName) {
    QStringList paragraphs;
    // Before the hub's listing has been read the size is not known; it is never shown as zero.
    paragraphs << (model.isSizeKnown() ? totalText(model) + " is downloaded"
                                       : QStringLiteral("The model (its size not yet known) is downloaded")) +
                      " from " + q(hubName) + " and stored on this computer. " +
                      "The files contain model data only; generation runs entirely on this computer.";
    paragraphs << "License: " + q(model.license.name) + ".";
    if (model.license.conversionCredit) paragraphs << q(*model.license.conversionCredit) + ".";
    return paragraphs.join("\n\n");
}

// An imported model cannot be fetched again, so its text points to the original files instead of a
// download. For the others the full size is worded as an upper limit, which also fits a partial
// download, since its Delete button asks with this same text.
QString deletionConfirmationMessage(const LocalModelDescriptor& model) {
    if (model.isImported()) return QStringLiteral("Frees the imported model. You can import it again from the original files.");
    return "Frees up to " + totalText(model) + ". You can download it again later.";
}

// Returns while the question is still open. The box deletes itself when it closes, so a caller
// that keeps the pointer has to hold it in a way that notices this.
QMessageBox* confirmLatestVersionDownload(QWidget* parent, const LocalModelDescriptor& model,
                                          std::function<void(const LocalModelDescriptor&)> onConfirm) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("latestVersionConfirmation");
    const QString title = "Download the latest version of " + q(model.displayName) + "?";
    box->setWindowTitle(title);
    box->setText(title);
    // A model without a catalogue origin has no repository to name, so its id stands in.
    const auto* origin = model.catalogOrigin();
    box->setInformativeText(
        "The version this build pins is no longer on the model hub. The files of the main branch of " +
        q(origin ? origin->source.repository : model.id) +
        " are downloaded instead and checked against the hub's listing of them. They may differ from the "
        "version this build was made with; the model follows that branch from now on.");
    auto* download = box->addButton(QStringLiteral("Download Latest Version"), QMessageBox::AcceptRole);
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(download);
    box->setEscapeButton(cancel);
    // Everything is captured by copy, because the function's arguments are gone by the time the
    // user answers. Cancel, which is also the Escape button, falls through without calling
    // anything.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [=](QAbstractButton* clicked) {
        if (clicked == download && onConfirm) onConfirm(model);
    });
    // Modality has to be set before the box is shown to take effect. Window modality blocks the
    // parent's window but leaves other windows of the application usable.
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

// The store may be null: the hub then gets its default name and the size is not followed.
// onConfirm is called only for the download button. openURL replaces the desktop's way of opening
// the license page when it is given.
QMessageBox* confirmLocalModelDownload(QWidget* parent, const LocalModelDescriptor& model,
                                       std::function<void(const LocalModelDescriptor&)> onConfirm,
                                       std::function<void(const QUrl&)> openURL, LocalModelStoreReading* store) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("downloadConfirmation");
    box->setWindowTitle("Download " + q(model.displayName) + "?");
    box->setText("Download " + q(model.displayName) + "?");
    const std::string hub = store ? store->hubName() : std::string("Hugging Face");
    box->setInformativeText(downloadConfirmationMessage(model, hub));
    auto* download = box->addButton(model.isSizeKnown() ? "Download " + totalText(model) : QStringLiteral("Download"),
                                    QMessageBox::AcceptRole);
    // Needed only while the size is unknown. The box is the connection's context, so the
    // connection ends with it, and the plain store pointer is used only inside the store's own
    // signal.
    if (store && !model.isSizeKnown()) {
        // The listing may arrive while the question is open: its size then shows at once.
        QObject::connect(store, &LocalModelStoreReading::statesChanged, box,
                         [box, download, store, hub, id = model.id] {
                             const auto now = store->descriptor(id);
                             // The signal also comes for other models and other changes, so the
                             // text is left alone until this model's size is there.
                             if (!now || !now->isSizeKnown()) return;
                             box->setInformativeText(downloadConfirmationMessage(*now, hub));
                             download->setText("Download " + totalText(*now));
                         });
    }
    auto* license = box->addButton(QStringLiteral("View License"), QMessageBox::HelpRole);
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(download);
    box->setEscapeButton(cancel);
    const QUrl terms(q(model.license.termsURL));
    // The descriptor passed on is the copy from when the question was opened, even if the size has
    // arrived since. The callers in the list below take only its id.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [=](QAbstractButton* clicked) {
        if (clicked == download && onConfirm) onConfirm(model);
        if (clicked == license) {
            if (openURL) openURL(terms);
            else QDesktopServices::openUrl(terms);
        }
    });
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

// Unlike in the download questions, Cancel is the default button here, so pressing Enter by reflex
// deletes nothing.
QMessageBox* confirmLocalModelDeletion(QWidget* parent, const LocalModelDescriptor& model,
                                       std::function<void(const LocalModelDescriptor&)> onConfirm) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("deleteConfirmation");
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle("Delete " + q(model.displayName) + "?");
    box->setText("Delete " + q(model.displayName) + "?");
    box->setInformativeText(deletionConfirmationMessage(model));
    auto* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [=](QAbstractButton* clicked) {
        if (clicked == remove && onConfirm) onConfirm(model);
    });
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

// A null model is allowed and gives an empty list that can still be closed with Done.
LocalModelsView::LocalModelsView(LocalGenerationPanelModel* model, QWidget* parent)
    : QDialog(parent), model_(model) {
    setObjectName("localModelsView");
    setWindowTitle(QStringLiteral("Local Models"));
    // The dialog deletes itself on closing, so it has to be created with new, and whoever keeps a
    // pointer to it must expect it to vanish.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(520, 330);
    resize(520, 480);
    auto* columnLayout = new QVBoxLayout(this);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* title = new QLabel(QStringLiteral("Local Models"), header);
    title->setFont(textFont(TextStyle::headline, QFont::DemiBold));
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    usage_ = styled({}, TextStyle::caption, QPalette::WindowText, header);
    usage_->setObjectName("storageUsage");
    usage_->setWordWrap(false);
    headerRow->addWidget(usage_);
    columnLayout->addWidget(header);
    columnLayout->addWidget(new HairlineDivider(Qt::Horizontal, this));

    auto* scroll = new QScrollArea(this);
    // The list takes the width of the scroll area, which is what lets the long labels in the rows
    // wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget(scroll);
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(16, 4, 16, 4);
    rows_->setSpacing(0);
    scroll->setWidget(list);
    // Only the scroll area stretches, so the header, the message and the footer with Done stay in
    // place however many models there are.
    columnLayout->addWidget(scroll, 1);

    // Stands outside the scroll area, so an error can be seen wherever the list is scrolled to. It
    // is hidden while there is nothing to say.
    message_ = styled({}, TextStyle::caption, QPalette::WindowText, this);
    message_->setObjectName("modelsMessage");
    message_->setContentsMargins(16, 4, 16, 0);
    columnLayout->addWidget(message_);

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 16, 16, 16);
    footerRow->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), footer);
    done->setObjectName("doneButton");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footerRow->addWidget(done);
    columnLayout->addWidget(footer);

    if (model_) {
        // The refresh waits for the next turn of the event loop, so the rows are not torn down in
        // the middle of the model's signal. With the dialog as the timer's context, a refresh
        // still waiting when the dialog is deleted does not run.
        connect(model_, &LocalGenerationPanelModel::changed, this, [this] {
            QTimer::singleShot(0, this, &LocalModelsView::refresh);
        });
        connect(model_, &LocalGenerationPanelModel::errorChanged, this, &LocalModelsView::refresh);
        connect(model_, &LocalGenerationPanelModel::infoChanged, this, &LocalModelsView::refresh);
        // Sizes the hub has not told yet are asked for as the list opens.
        model_->readModelSizes();
    }
    refresh();
}

// Covers labels that outlive a refresh, such as the usage line, as well as those in the current
// rows.
void LocalModelsView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (changesLook(event)) retintLabels(this);
}

// The download, latest version and deletion questions share this one field, so it gives the one
// opened last.
QMessageBox* LocalModelsView::pendingConfirmation() const {
    return confirmation_.data();
}

// Does nothing once the model is gone, which leaves the last rows on display.
void LocalModelsView::refresh() {
    if (!model_) return;
    const auto used = model_->store().storageBytes();
    usage_->setText(used > 0 ? "Using " + q(fileSizeText(used)) : QStringLiteral("Nothing downloaded"));
    const auto error = model_->error();
    const auto info = model_->info();
    // An error takes precedence: when both are set, the error shows in red and the information is
    // not shown. With neither, the label is hidden and its text emptied.
    message_->setVisible(error || info);
    setLabelTint(message_, error ? SymbolTint::red : SymbolTint::secondary);
    message_->setText(q(error ? *error : info.value_or("")));
    rebuildRows();
}

// Replaces all rows instead of comparing them with the old ones, so each button is built for the
// state it is shown with. Emptying the layout also removes the stretch from the last run, which
// would otherwise pile up with every refresh.
void LocalModelsView::rebuildRows() {
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deleted later and not at once, since the call can come from a handler of a button
            // inside the row being removed.
            w->deleteLater();
        }
        delete item;
    }
    auto& store = model_->store();
    const auto states = store.states();
    for (const auto& m : store.allModels()) {
        const auto it = states.find(m.id);
        // A model the store has no state for counts as not installed, the same fallback the status
        // row uses.
        const LocalModelState s = it == states.end() ? LocalModelState::notInstalled(0) : it->second;
        // A family to be imported offers Import when nothing is installed and also after a
        // failure, so that the user can try again.
        const bool importable = m.isImported() &&
                                (s.kind == LocalModelState::Kind::notInstalled || s.kind == LocalModelState::Kind::failed);
        // The parent is the widget inside the scroll area, which owns the rows_ layout.
        auto* row = new QWidget(rows_->parentWidget());
        row->setObjectName(q("modelRow:" + m.id));
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 8, 0, 8);
        column->setSpacing(8);
        auto* titleLine = new QWidget(row);
        auto* title = new QHBoxLayout(titleLine);
        title->setContentsMargins(0, 0, 0, 0);
        auto* name = new QLabel(q(m.displayName), titleLine);
        name->setFont(textFont(TextStyle::body, QFont::Medium));
        title->addWidget(name);
        // The badge and the Import button exclude each other: the badge appears only once an
        // import is running or done.
        if (m.isImported() && !importable) {
            auto* badge = styled(QStringLiteral("Imported"), TextStyle::caption2, QPalette::WindowText, titleLine);
            badge->setObjectName("importedBadge");
            title->addWidget(badge);
        }
        title->addStretch(1);
        QPushButton* action = nullptr;
        // A question can still be open when the panel model goes away, so the callbacks hold a
        // guarded pointer and check it before use.
        QPointer<LocalGenerationPanelModel> panel = model_;
        // The order of the cases matters. Importable families are dealt with before the general
        // "not installed" cases, and a partial download before a fresh one: 500 resumable bytes
        // give Resume and Delete, 0 gives Download. A state that fits no case, such as a running
        // download, leaves action null, and the row then relies on the buttons of its status line.
        if (s.kind == LocalModelState::Kind::ready) {
            action = new QPushButton(QStringLiteral("Delete\u2026"), titleLine);
            // The descriptor is captured by copy, because the loop variable is long gone when the
            // button is clicked.
            connect(action, &QPushButton::clicked, this, [this, m, panel] {
                confirmation_ = confirmLocalModelDeletion(this, m, [panel](const LocalModelDescriptor& d) {
                    if (panel) panel->deleteModel(d.id);
                });
            });
        } else if (importable) {
            action = new QPushButton(QStringLiteral("Import\u2026"), titleLine);
            connect(action, &QPushButton::clicked, this, [this, m] {
                if (!model_) return;
                // The model's id is looked up as a family id. When a family is found the sheet is
                // opened for it, otherwise it gets none.
                const auto* family = ImportableModelFamily::familyWithID(m.id);
                auto* sheet = new ImportModelSheet(&model_->store(), family ? std::optional(*family) : std::nullopt, this);
                importSheet_ = sheet;
                sheet->open();
            });
        } else if (s.kind == LocalModelState::Kind::notInstalled && m.isDownloadable() && s.resumableBytes > 0) {
            // A partial download: resumed where it stopped, or its files removed.
            action = new QPushButton(QStringLiteral("Resume"), titleLine);
            // Resuming starts at once, without the question a new download asks.
            connect(action, &QPushButton::clicked, this, [panel, id = m.id] {
                if (panel) panel->downloadModel(id);
            });
            auto* remove = new QPushButton(QStringLiteral("Delete\u2026"), titleLine);
            remove->setObjectName("rowDelete");
            connect(remove, &QPushButton::clicked, this, [this, m, panel] {
                confirmation_ = confirmLocalModelDeletion(this, m, [panel](const LocalModelDescriptor& d) {
                    if (panel) panel->deleteModel(d.id);
                });
            });
            // Added before the main action, so Delete stands to the left of Resume.
            title->addWidget(remove);
        } else if (s.kind == LocalModelState::Kind::notInstalled && m.isDownloadable()) {
            // The size shows before the click, once the hub's listing is read.
            action = new QPushButton(m.isSizeKnown() ? "Download \u00b7 " + totalText(m) : QStringLiteral("Download"),
                                     titleLine);
            connect(action, &QPushButton::clicked, this, [this, m, panel] {
                // The empty argument leaves opening the license page to the desktop. The store is
                // passed so that the question can fill in a size that arrives while it is open.
                confirmation_ = confirmLocalModelDownload(
                    this, m,
                    [panel](const LocalModelDescriptor& d) {
                        if (panel) panel->downloadModel(d.id);
                    },
                    {}, model_ ? &model_->store() : nullptr);
            });
        } else if (s.kind == LocalModelState::Kind::notInstalled && !m.isImported()) {
            // Its text says it can be imported from a folder of its files: the button does it.
            action = new QPushButton(QStringLiteral("Import\u2026"), titleLine);
            // No family is passed here, because the model is not an imported one.
            connect(action, &QPushButton::clicked, this, [this] {
                if (!model_) return;
                auto* sheet = new ImportModelSheet(&model_->store(), std::nullopt, this);
                importSheet_ = sheet;
                sheet->open();
            });
        }
        if (action) {
            action->setObjectName("rowAction");
            title->addWidget(action);
        }
        column->addWidget(titleLine);
        column->addWidget(styled(q(m.summary), TextStyle::caption, QPalette::WindowText, row));
        // Address and name go into one call of arg, which replaces both markers in a single pass.
        // With two chained calls, a sequence such as %20 in the address would be taken for another
        // marker.
        QString license = m.license.termsURL.empty()
                              ? q(m.license.name)
                              : QStringLiteral("<a href=\"%1\">%2</a>").arg(q(m.license.termsURL).toHtmlEscaped(), q(m.license.name).toHtmlEscaped());
        if (m.license.conversionCredit) license += QStringLiteral(" \u00B7 ") + q(*m.license.conversionCredit).toHtmlEscaped();
        auto* licenseLine = styled(license, TextStyle::caption2, QPalette::WindowText, row);
        licenseLine->setObjectName("licenseLine");
        licenseLine->setTextFormat(Qt::RichText);
        // The label opens the link itself, so no handler for clicks on it is needed.
        licenseLine->setOpenExternalLinks(true);
        column->addWidget(licenseLine);
        // Only a revision of exactly 40 characters gets this line, so a branch name such as main
        // shows nothing. The line holds the first 12 characters and the tooltip the whole
        // revision.
        if (const auto* origin = m.catalogOrigin(); origin && origin->source.revision.size() == 40) {
            auto* revision = styled(q(origin->source.repository + " at revision " + origin->source.revision.substr(0, 12)),
                                    TextStyle::caption2, QPalette::WindowText, row);
            revision->setObjectName("revisionLine");
            revision->setToolTip(q(origin->source.revision));
            column->addWidget(revision);
        }
        // The three callbacks are matched by position, so they must stay in the order of
        // LocalModelStatusActions: download, cancel, latest version. The first and the last ask
        // before they act, while cancelling takes effect at once. The status row follows the store
        // by itself between two rebuilds of the list.
        column->addWidget(new LocalModelStatusRowView(&store, m.id, true,
                                                      {[this, m, panel] {
                                                           confirmation_ = confirmLocalModelDownload(
                                                               this, m,
                                                               [panel](const LocalModelDescriptor& d) {
                                                                   if (panel) panel->downloadModel(d.id);
                                                               },
                                                               {}, model_ ? &model_->store() : nullptr);
                                                       },
                                                       [panel, id = m.id] {
                                                           if (panel) panel->cancelDownload(id);
                                                       },
                                                       [this, m, panel] {
                                                           confirmation_ = confirmLatestVersionDownload(
                                                               this, m, [panel](const LocalModelDescriptor& d) {
                                                                   if (panel) panel->downloadLatestVersion(d.id);
                                                               });
                                                       }},
                                                      row));
        rows_->addWidget(row);
    }
    // Takes up the space left below a short list, so that the rows stay together at the top.
    rows_->addStretch(1);
}

}  // namespace vardel

#include "moc_local_models_view.cpp"
