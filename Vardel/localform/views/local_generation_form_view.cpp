/*
 * Lays out the form once in build() and then keeps it in step with the panel model. Edits go from
 * the widgets to the model; its changed signal comes back through scheduleRefresh() to refresh(),
 * which reads the state again and updates the widgets. The model row and the backend field are
 * single widgets that refresh() moves between slots. The prompt and advanced fields are separate
 * forms that are replaced whole when they have to differ. Parts records which values each of these
 * forms shows, so that a refresh does not overwrite what is being typed.
 */
#include "Vardel/localform/views/local_generation_form_view.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/pickers.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/views/import_model_sheet.h"
#include "Vardel/localform/views/local_model_status_views.h"
#include "Vardel/localform/views/local_models_view.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

using comfyui::AnyCodableValue;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Shows a slot's holder only while the widget in it is shown: a widget that hides itself (the "Runs
// on" field with one backend to run on) leaves no empty row and no spacing above the next one.
class SlotFollowsItsWidget : public QObject {
public:
    // The follower is a child of the widget it watches and goes with it. It applies the current
    // state at once, because no event will come for a state the widget already has.
    SlotFollowsItsWidget(QWidget* holder, QWidget* widget) : QObject(widget), holder_(holder) {
        widget->installEventFilter(this);
        follow(*widget);
    }
protected:
    // The "ToParent" events come when the widget's own shown or hidden flag changes, even under a
    // hidden parent. A plain Show event would not come while the holder is hidden, and the holder
    // could then never reappear.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
            follow(*static_cast<QWidget*>(watched));
        // The follower only watches: the event goes on to the widget.
        return false;
    }

private:
    // Asks isHidden() and not isVisible(), which is also false when just an ancestor is hidden;
    // the holder would then keep itself hidden. The holder is guarded because it may be deleted
    // before the widget.
    void follow(const QWidget& widget) {
        if (holder_) holder_->setVisible(!widget.isHidden());
    }
    QPointer<QWidget> holder_;
};

// A message strip: the error banner above the card, the memory warning inside it.
// A tinted banner. Its sheet names the text colour of the look the application shows and is made
// again when the look changes. A widget with a style sheet keeps the palette it was polished with
// and is told of no new one, so the change is seen on the parent: without this the dark look drew
// the light look's dark text on its dark tint.
class BannerLabel : public QLabel {
public:
    // Without a parent there is nothing to watch, and the banner keeps the colours it was made
    // with.
    BannerLabel(QColor tint, QWidget* parent) : QLabel(parent), tint_(tint) {
        applySheet();
        if (parent) parent->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
            applySheet();
        return QLabel::eventFilter(watched, event);
    }

private:
    // Builds the sheet from the tint and the current label colour. The error tint gives "rgba(215,
    // 58, 49, 38)": an alpha of 38 out of 255, about 15 per cent. The text colour is written with
    // its alpha first, the form in which Qt reads eight hex digits.
    void applySheet() {
        const QColor text = systemColors(appearanceOf(QApplication::palette())).label;
        const QString sheet = QStringLiteral("QLabel { border-radius: 8px; padding: 8px 10px; background: rgba(%1, %2, %3, 38); "
                                                 "color: %4; }")
                                  .arg(tint_.red())
                                  .arg(tint_.green())
                                  .arg(tint_.blue())
                                  .arg(text.name(QColor::HexArgb));
        // Setting a sheet polishes the label again, so an unchanged sheet is not set.
        if (sheet != styleSheet()) setStyleSheet(sheet);
    }

    QColor tint_;
};

// Red for errors, orange for warnings. The text can be selected, so a user can copy a message.
QLabel* banner(QWidget* parent, const QString& name, bool isError) {
    auto* label = new BannerLabel(isError ? QColor(0xd7, 0x3a, 0x31) : QColor(0xc9, 0x7a, 0x10), parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(textFont(TextStyle::callout));
    return label;
}

// Returns the holder widget and hands its layout out through layout, which must not be null. The
// slots in Parts are such layouts, and slot->parentWidget() leads back to the holder; refresh()
// relies on this to see where a widget sits and to hide an empty slot.
QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout) {
    auto* w = new QWidget(parent);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    *layout = l;
    return w;
}

}  // namespace

// The starting-image well: takes a dropped image file.
class StartingImageWell : public QWidget {
public:
    explicit StartingImageWell(std::function<void(const std::filesystem::path&)> onDrop, QWidget* parent)
        : QWidget(parent), onDrop_(std::move(onDrop)) {
        setAcceptDrops(true);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        // For an empty list value(0) gives an empty address, which is not a local file, so the
        // drag is refused. Only the first address is judged.
        if (event->mimeData()->hasUrls() && event->mimeData()->urls().value(0).isLocalFile()) event->acceptProposedAction();
    }
    // Tests the first address again and uses it alone: of three files dropped together, the first
    // becomes the starting image.
    void dropEvent(QDropEvent* event) override {
        const auto urls = event->mimeData()->urls();
        if (urls.isEmpty() || !urls.front().isLocalFile()) return;
        event->acceptProposedAction();
        if (onDrop_) onDrop_(std::filesystem::path(urls.front().toLocalFile().toStdString()));
    }

private:
    std::function<void(const std::filesystem::path&)> onDrop_;
};

// The widgets and layouts that outlive build(). Qt parents own them, so they are plain pointers;
// guarded pointers are kept for the follower and the sheets, which can be deleted while the form
// lives on.
struct LocalGenerationFormView::Parts {
    QVBoxLayout* root = nullptr;
    QWidget* backendField = nullptr;
    QWidget* footer = nullptr;

    // Not available here.
    QWidget* unavailable = nullptr;
    QVBoxLayout* unavailableSlot = nullptr;
    QLabel* unavailableText = nullptr;

    // Available.
    QWidget* available = nullptr;
    QLabel* errorBanner = nullptr;
    // setFooter() deletes this card and makes another, so it has to be read from here each time.
    PanelCard* card = nullptr;
    QVBoxLayout* rows = nullptr;
    QVBoxLayout* backendSlot = nullptr;
    QPointer<QObject> backendFollower;  // shows the backend field's holder while the field shows
    QVBoxLayout* topModelSlot = nullptr;
    QWidget* modelRow = nullptr;
    FillingPopUpPicker* modelPicker = nullptr;
    SymbolButton* manageButton = nullptr;
    LocalModelStatusIconView* statusIcon = nullptr;
    QLabel* memoryWarning = nullptr;
    QVBoxLayout* promptSlot = nullptr;
    ParameterFormView* promptForm = nullptr;
    QWidget* startingImage = nullptr;
    FieldLabel* startingImageLabel = nullptr;
    QLabel* startingImageName = nullptr;
    QPushButton* chooseImage = nullptr;
    QPushButton* removeImage = nullptr;
    QPushButton* useSource = nullptr;
    FormattedTextField* denoise = nullptr;
    FieldLabel* sizeLabel = nullptr;
    FillingPopUpPicker* orientationPicker = nullptr;
    FillingPopUpPicker* sizePicker = nullptr;
    CollapsibleSection* advanced = nullptr;
    QVBoxLayout* advancedModelSlot = nullptr;
    QVBoxLayout* advancedFieldsSlot = nullptr;
    ParameterFormView* advancedForm = nullptr;
    // The parameters the present advanced form was made from, kept so that setSnippetLibraryHost()
    // can make it again without asking the model.
    std::vector<TemplateParameter> advancedShown;
    // The signature of those parameters; refresh() makes a new form only when it differs.
    std::string advancedSignature;
    // The model's values each form shows: a form is given the model's values again only when they
    // changed elsewhere, so what the user types stays as typed.
    GenerationValues promptShows, advancedShows;
    QPointer<QDialog> modelsSheet;
    QPointer<QDialog> importSheet;
};

// The model must not be null here: build() takes its store for the status icon without a test. It
// may go away later, which is why the handlers test model_ first.
LocalGenerationFormView::LocalGenerationFormView(LocalGenerationPanelModel* model, QSettings* settings, QWidget* parent)
    : QWidget(parent), model_(model), settings_(settings), parts_(std::make_unique<Parts>()) {
    build();
    connect(model, &LocalGenerationPanelModel::changed, this, &LocalGenerationFormView::scheduleRefresh);
    // Progress ticks of the store reach only the status icon; the model announces changes of kind.
    // Ctrl+Return asks for a generation from anywhere in the form (unless its host's footer
    // takes the keys itself).
    generateShortcuts_[0] = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The keypad's Enter is a different key from Return in Qt, so it needs a shortcut of its own.
    generateShortcuts_[1] = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    for (QShortcut* shortcut : generateShortcuts_) {
        // The keys work while the focus is in the form or in one of its children, and not
        // elsewhere in the same window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &LocalGenerationFormView::generateRequested);
    }
    // The first fill is direct, so the form is complete before it is shown.
    refresh();
}

// Defined here because unique_ptr needs the full Parts type to delete it, and the type is complete
// only in this source.
LocalGenerationFormView::~LocalGenerationFormView() = default;

LocalGenerationPanelModel* LocalGenerationFormView::model() const {
    return model_.data();
}

// Merges a burst of changes: ten signals in one turn of the event loop give one refresh. The delay
// also keeps refresh() from altering a widget that is still emitting the signal which caused the
// change.
void LocalGenerationFormView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so a change announced during it schedules another pass and
        // is not lost.
        refreshPending_ = false;
        refresh();
    });
}

// Takes over the field and gives up the former one. The former goes by deleteLater() because the
// call may come from one of its own signals. Placing the new one is left to refresh(), which finds
// that its parent is not the slot's holder.
void LocalGenerationFormView::setBackendField(QWidget* field) {
    if (parts_->backendField) parts_->backendField->deleteLater();
    parts_->backendField = field;
    refresh();
}

// A host whose footer has the same keys turns these off: Qt treats two enabled shortcuts on one
// key as ambiguous and activates neither in the normal way.
void LocalGenerationFormView::setGenerateKeysEnabled(bool enabled) {
    for (QShortcut* shortcut : generateShortcuts_) shortcut->setEnabled(enabled);
}

// Replaces the card around the same content, so the fields and what is typed in them survive. The
// form takes over the new footer and deletes the former one.
void LocalGenerationFormView::setFooter(QWidget* footer) {
    auto& p = *parts_;
    if (p.footer) p.footer->deleteLater();
    p.footer = footer;
    // The card carries its footer from the start; a new one replaces the card's.
    auto* content = p.card->content();
    p.card->setParent(nullptr);
    // The content has to leave the card before the delete: as a child it would be deleted too, and
    // most pointers in Parts would dangle.
    content->setParent(nullptr);
    delete p.card;
    p.card = new PanelCard(content, footer, p.available);
    p.card->setObjectName("formCard");
    // The layout was made by column(), so the cast holds. The stretch of 1 is the one build() gave
    // the first card, and adding at the end keeps the card below the error banner.
    static_cast<QVBoxLayout*>(p.available->layout())->addWidget(p.card, 1);
    refresh();
}

// Each action may be left empty; the handlers test before they call. The refresh is needed because
// sourceName decides whether the source image is offered.
void LocalGenerationFormView::setStartingImageActions(StartingImageActions actions) {
    startingImage_ = std::move(actions);
    refresh();
}

bool LocalGenerationFormView::showsUnavailableState() const {
    // Asks relative to the form, so the answer is right even while the form itself is not on
    // screen.
    return parts_->unavailable->isVisibleTo(this);
}

// Searches the children at all depths and answers null when none has the name.
QWidget* LocalGenerationFormView::findPart(const QString& objectName) const {
    return findChild<QWidget*>(objectName);
}

// Makes the fixed widgets in the order they stand in the column; texts, choices and visibility are
// mostly left to refresh(). It runs once, from the constructor, and the other methods count on the
// parts it sets.
void LocalGenerationFormView::build() {
    auto& p = *parts_;
    p.root = new QVBoxLayout(this);
    p.root->setContentsMargins(0, 0, 0, 0);
    p.root->setSpacing(0);

    // Not available.
    p.unavailable = column(this, 12, &p.unavailableSlot);
    p.unavailable->setObjectName("unavailableState");
    p.unavailableSlot->setContentsMargins(16, 16, 16, 16);
    auto* holder = new QWidget(p.unavailable);
    // refresh() finds this holder again by its name, so the two strings must stay the same.
    holder->setObjectName("unavailableBackendSlot");
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    p.unavailableSlot->addWidget(holder);
    auto* cpu = new SymbolView("cpu", SymbolTint::secondary, 34, p.unavailable);
    p.unavailableSlot->addWidget(cpu, 0, Qt::AlignHCenter);
    p.unavailableText = new QLabel(p.unavailable);
    p.unavailableText->setObjectName("unavailableText");
    p.unavailableText->setFont(textFont(TextStyle::caption));
    p.unavailableText->setAlignment(Qt::AlignHCenter);
    p.unavailableText->setWordWrap(true);
    p.unavailableSlot->addWidget(p.unavailableText);
    p.unavailableSlot->addStretch(1);
    p.root->addWidget(p.unavailable);

    // Available.
    QVBoxLayout* availableLayout = nullptr;
    p.available = column(this, 0, &availableLayout);
    p.errorBanner = banner(p.available, "errorBanner", true);
    availableLayout->addWidget(p.errorBanner);
    QVBoxLayout* rows = nullptr;
    // Made without a parent because the card takes it in. The rows below are added to it after
    // that.
    auto* content = column(nullptr, 16, &rows);
    content->setContentsMargins(16, 12, 16, 12);
    p.rows = rows;
    p.card = new PanelCard(content, nullptr, p.available);
    p.card->setObjectName("formCard");
    availableLayout->addWidget(p.card, 1);
    p.root->addWidget(p.available, 1);

    QWidget* backendHolder = column(content, 0, &p.backendSlot);
    backendHolder->setObjectName("backendSlot");
    rows->addWidget(backendHolder);
    QWidget* topModel = column(content, 0, &p.topModelSlot);
    rows->addWidget(topModel);

    // The model row.
    QVBoxLayout* modelColumn = nullptr;
    // One row serves both places: refresh() moves it between the top slot and the one in Advanced,
    // so picker, button and icon exist only once.
    p.modelRow = column(content, 4, &modelColumn);
    p.modelRow->setObjectName("modelRow");
    modelColumn->addWidget(new FieldLabel(QStringLiteral("Model"), p.modelRow));
    auto* pickerLine = new QWidget(p.modelRow);
    auto* pickerRow = new QHBoxLayout(pickerLine);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(6);
    p.modelPicker = new FillingPopUpPicker(
        QStringLiteral("Model"), {}, {},
        PickerAction{QStringLiteral("Import Model\u2026"), [this] {
                         if (!model_) return;
                         // No family is given, so the sheet offers a picker for it. The sheet
                         // deletes itself when closed, hence the guarded pointer that remembers
                         // it.
                         auto* sheet = new ImportModelSheet(&model_->store(), std::nullopt, this);
                         parts_->importSheet = sheet;
                         sheet->open();
                     }},
        pickerLine);
    p.modelPicker->setObjectName("modelPicker");
    // The choice goes only to the model; the other widgets follow with the refresh its change sets
    // off.
    connect(p.modelPicker, &FillingPopUpPicker::selectionChosen, this, [this](const QVariant& v) {
        if (model_) model_->setSelectedModelID(v.toString().toStdString());
    });
    pickerRow->addWidget(p.modelPicker, 1);
    p.manageButton = new SymbolButton("externaldrive", QStringLiteral("Manage Local Models"), 24, 16, pickerLine);
    p.manageButton->setObjectName("manageModels");
    p.manageButton->setToolTip(QStringLiteral("Manage Local Models"));
    connect(p.manageButton, &QAbstractButton::clicked, this, [this] {
        if (!model_) return;
        auto* sheet = new LocalModelsView(model_, this);
        parts_->modelsSheet = sheet;
        sheet->open();
    });
    pickerRow->addWidget(p.manageButton);
    p.statusIcon =
        new LocalModelStatusIconView(&model_->store(), model_->selectedModelID(),
                                     {[this] {
                                          // The model and its selection are read at the click, not
                                          // when the icon is made, so the action concerns the
                                          // model selected by then.
                                          if (model_)
                                              confirmLocalModelDownload(
                                                  this, model_->selectedModel(),
                                                  [m = model_](const LocalModelDescriptor& d) {
                                                      // The callback carries its own guarded pointer and
                                                      // tests it again, as the panel model may be gone by
                                                      // the time it is called.
                                                      if (m) m->downloadModel(d.id);
                                                  },
                                                  {}, &model_->store());
                                      },
                                      [this] {
                                          if (model_) model_->cancelDownload(model_->selectedModelID());
                                      },
                                      [this] {
                                          if (model_)
                                              confirmLatestVersionDownload(this, model_->selectedModel(),
                                                                           [m = model_](const LocalModelDescriptor& d) {
                                                                               if (m) m->downloadLatestVersion(d.id);
                                                                           });
                                      }},
                                     pickerLine);
    p.statusIcon->setObjectName("modelStatusIcon");
    pickerRow->addWidget(p.statusIcon);
    modelColumn->addWidget(pickerLine);
    p.topModelSlot->addWidget(p.modelRow);

    p.memoryWarning = banner(content, "memoryWarning", false);
    rows->addWidget(p.memoryWarning);

    // The prompt.
    QWidget* promptHolder = column(content, 0, &p.promptSlot);
    promptHolder->setObjectName("promptSlot");
    rows->addWidget(promptHolder);

    // The starting image.
    auto* well = new StartingImageWell(
        [this](const std::filesystem::path& file) {
            // Dropped files and files from the dialog end in the same action.
            if (startingImage_.choose) startingImage_.choose(file);
        },
        content);
    well->setObjectName("startingImage");
    p.startingImage = well;
    auto* wellColumn = new QVBoxLayout(well);
    wellColumn->setContentsMargins(0, 0, 0, 0);
    wellColumn->setSpacing(4);
    p.startingImageLabel = new FieldLabel(QStringLiteral("Starting Image"), well);
    wellColumn->addWidget(p.startingImageLabel);
    // The name or the offer has a line of its own and the buttons the line below: side by side
    // they did not fit the inspector's width.
    p.startingImageName = new QLabel(well);
    p.startingImageName->setObjectName("startingImageName");
    p.startingImageName->setFont(textFont(TextStyle::caption));
    // A narrow panel wraps the offer rather than cutting it.
    p.startingImageName->setWordWrap(true);
    p.startingImageName->setMinimumWidth(60);
    wellColumn->addWidget(p.startingImageName);
    auto* wellLine = new QWidget(well);
    auto* wellRow = new QHBoxLayout(wellLine);
    wellRow->setContentsMargins(0, 0, 0, 0);
    p.chooseImage = new QPushButton(QStringLiteral("Choose Image\u2026"), wellLine);
    p.chooseImage->setObjectName("chooseStartingImage");
    p.chooseImage->setToolTip(QStringLiteral("Choose an image, or drop one here"));
    connect(p.chooseImage, &QPushButton::clicked, this, [this] {
        auto* dialog = new QFileDialog(this, QStringLiteral("Choose a Starting Image"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        // The filter holds for the dialog alone: a dropped file reaches the choose action without
        // a test of its extension.
        dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.heic *.tif *.tiff)"));
        connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
            if (startingImage_.choose) startingImage_.choose(std::filesystem::path(file.toStdString()));
        });
        dialog->open();
    });
    wellRow->addWidget(p.chooseImage);
    // A child of the well and not of the button line, because it gets a line to itself further
    // down.
    p.useSource = new QPushButton(well);
    p.useSource->setObjectName("useSourceImage");
    connect(p.useSource, &QPushButton::clicked, this, [this] {
        if (startingImage_.useSource) startingImage_.useSource();
    });
    p.removeImage = new QPushButton(QStringLiteral("Remove"), wellLine);
    p.removeImage->setObjectName("removeStartingImage");
    connect(p.removeImage, &QPushButton::clicked, this, [this] {
        if (startingImage_.remove) startingImage_.remove();
    });
    wellRow->addWidget(p.removeImage);
    wellRow->addStretch(1);
    wellColumn->addWidget(wellLine);
    // The offer to start from the reused file names it: a line of its own, left-aligned.
    wellColumn->addWidget(p.useSource, 0, Qt::AlignLeft);
    // The 0.6 stands only until refresh() puts in the model's effective value. The C locale writes
    // it with a point whatever the system's language.
    p.denoise = new FormattedTextField(QStringLiteral("Denoise"), QVariant(0.6),
                                       std::make_shared<DecimalFormatter>(2, QLocale::c()), well);
    p.denoise->setObjectName("denoise");
    connect(p.denoise, &FormattedTextField::changed, this, [this] {
        // The id is the one refresh() looks up to show an error on this field's label.
        if (model_) model_->setParameterValue("denoise", AnyCodableValue(parts_->denoise->value().toDouble()));
    });
    wellColumn->addWidget(p.denoise);
    rows->addWidget(well);

    // The size.
    QVBoxLayout* sizeColumn = nullptr;
    auto* sizeBox = column(content, 4, &sizeColumn);
    sizeBox->setObjectName("sizeFields");
    p.sizeLabel = new FieldLabel(QStringLiteral("Size"), sizeBox);
    sizeColumn->addWidget(p.sizeLabel);
    p.orientationPicker = new FillingPopUpPicker(QStringLiteral("Aspect Ratio"), {}, {}, std::nullopt, sizeBox);
    p.orientationPicker->setObjectName("orientationPicker");
    connect(p.orientationPicker, &FillingPopUpPicker::selectionChosen, this, [this](const QVariant& v) {
        // The value is the enum as a number, as refresh() put it into the options, so the cast
        // gets back what went in.
        if (model_) model_->setOrientation(static_cast<ImageSize::Orientation>(v.toInt()));
    });
    sizeColumn->addWidget(p.orientationPicker);
    p.sizePicker = new FillingPopUpPicker(QStringLiteral("Size"), {}, {}, std::nullopt, sizeBox);
    p.sizePicker->setObjectName("sizePicker");
    connect(p.sizePicker, &FillingPopUpPicker::selectionChosen, this, [this](const QVariant& v) {
        // Undoes sizeText(), with which refresh() wrote the option's value: the text becomes a
        // width and a height again. Text that can't be parsed changes nothing.
        const auto s = ImageSize::parsing(v.toString().toStdString());
        if (model_ && s) model_->setSize(s->width, s->height);
    });
    sizeColumn->addWidget(p.sizePicker);
    rows->addWidget(sizeBox);

    // Advanced.
    QVBoxLayout* advancedColumn = nullptr;
    auto* advancedContent = column(nullptr, 12, &advancedColumn);
    QWidget* advancedModel = column(advancedContent, 0, &p.advancedModelSlot);
    advancedColumn->addWidget(advancedModel);
    QWidget* advancedFields = column(advancedContent, 0, &p.advancedFieldsSlot);
    advancedFields->setObjectName("advancedFields");
    advancedColumn->addWidget(advancedFields);
    // Without settings, or before a value has been saved, the section starts closed, since an
    // empty QVariant is false.
    const bool expanded = settings_ && settings_->value(QString::fromLatin1(advancedExpandedKey)).toBool();
    p.advanced = new CollapsibleSection(QStringLiteral("Advanced"), expanded, advancedContent, content);
    p.advanced->setObjectName("advanced");
    // The section is given its new state here, and the state is saved for the next form made with
    // these settings.
    connect(p.advanced, &CollapsibleSection::expandedChanged, this, [this](bool open) {
        parts_->advanced->setExpanded(open);
        if (settings_) settings_->setValue(QString::fromLatin1(advancedExpandedKey), open);
    });
    rows->addWidget(p.advanced);
    rows->addStretch(1);
    // Comes last because it needs the prompt slot. The advanced form is not made here; its null
    // pointer makes the first refresh with local generation available do so.
    rebuildPromptForm();
}

namespace {

// What the advanced fields are made from: a new model with other fields or ranges needs new ones.
std::string signatureOf(const std::vector<TemplateParameter>& parameters) {
    // One line per parameter. An integer "steps" from 1 to 50 with default 20 gives
    // "steps|k|1:50|20", with k for the number of its kind. Only id, kind, range and default
    // count, so parameters that differ in something else keep their fields.
    std::string signature;
    for (const TemplateParameter& p : parameters) {
        signature += p.id + '|' + std::to_string(int(p.type.kind())) + '|';
        if (p.type.kind() == ParameterType::Kind::int_)
            signature += std::to_string(p.type.intMin()) + ':' + std::to_string(p.type.intMax());
        else if (p.type.kind() == ParameterType::Kind::double_)
            signature += std::to_string(p.type.doubleMin()) + ':' + std::to_string(p.type.doubleMax());
        // The default is part of the signature, so a model that differs only in a default gets new
        // fields too.
        signature += '|' + p.defaultValue.toJSON().dump() + '\n';
    }
    return signature;
}

}  // namespace

// Makes a form for the given parameters, filled with the model's values. The connection keeps the
// shows pointer as long as the form lives, so it must point to something that lasts as long, here
// a member of Parts.
ParameterFormView* LocalGenerationFormView::makeFieldForm(std::vector<TemplateParameter> parameters,
                                                          GenerationValues* shows) {
    // Copied before parameters is moved from; the names below and the edit handler need the list.
    const std::vector<TemplateParameter> shown = parameters;
    *shows = model_ ? model_->parameterValues() : GenerationValues{};
    auto* form = new ParameterFormView(std::move(parameters), *shows);
    // A field is named after its parameter's id, so findPart("denoise") and the like work the same
    // way for these fields.
    for (const TemplateParameter& parameter : shown)
        if (QWidget* field = form->fieldFor(parameter.id)) field->setObjectName(QString::fromStdString(parameter.id));
    attachSnippetLibrary(*form, snippets_);
    connect(form, &ParameterFormView::valuesEdited, this, [this, shown, shows](const GenerationValues& edited) {
        if (!model_) return;
        // The parameter list tells the model which fields this form covers. Afterwards the shown
        // values are set to what the model made of the edit. The refresh that follows a little
        // later then finds no difference and leaves the field, its cursor and its half-typed text
        // alone.
        model_->applyFieldEdit(edited, shown);
        *shows = model_->parameterValues();
    });
    return form;
}

// With no model, or a model without a prompt parameter, the result is a form without fields. So
// promptForm is never null after build(), and refresh() uses it without a test.
void LocalGenerationFormView::rebuildPromptForm() {
    auto& p = *parts_;
    if (p.promptForm) {
        // Out of the form at once; deleted once the events that reach it are done.
        p.promptForm->hide();
        p.promptForm->setParent(nullptr);
        p.promptForm->deleteLater();
    }
    std::vector<TemplateParameter> prompt;
    if (model_)
        if (auto parameter = model_->parameter("prompt")) prompt.push_back(std::move(*parameter));
    p.promptForm = makeFieldForm(std::move(prompt), &p.promptShows);
    p.promptForm->setObjectName("promptForm");
    p.promptSlot->addWidget(p.promptForm);
}

void LocalGenerationFormView::rebuildAdvancedForm(std::vector<TemplateParameter> parameters) {
    auto& p = *parts_;
    if (p.advancedForm) {
        // Out of the form at once; deleted once the events that reach it are done.
        p.advancedForm->hide();
        p.advancedForm->setParent(nullptr);
        p.advancedForm->deleteLater();
    }
    // Signature and copy are taken before the list is moved into the new form. The list comes by
    // value, so a caller may pass advancedShown itself, as setSnippetLibraryHost() does.
    p.advancedSignature = signatureOf(parameters);
    p.advancedShown = parameters;
    p.advancedForm = makeFieldForm(std::move(parameters), &p.advancedShows);
    p.advancedForm->setObjectName("advancedForm");
    p.advancedFieldsSlot->addWidget(p.advancedForm);
}

// Makes the existing forms again with the new host. If there is no advanced form yet, the one
// refresh() makes later gets the host.
void LocalGenerationFormView::setSnippetLibraryHost(SnippetLibraryHost host) {
    snippets_ = std::move(host);
    // The fields take the host when they are made.
    rebuildPromptForm();
    if (parts_->advancedForm) rebuildAdvancedForm(parts_->advancedShown);
    refresh();
}

// The pointer is good until the next rebuild: a new snippet host replaces the form.
ParameterFormView* LocalGenerationFormView::promptForm() const {
    return parts_->promptForm;
}

// Null until a refresh has found local generation available, and replaced whenever the advanced
// parameters change.
ParameterFormView* LocalGenerationFormView::advancedForm() const {
    return parts_->advancedForm;
}

// Brings the widgets in line with the model and moves the two wandering ones to their slots. It
// may run as often as needed: widgets already in place are not moved, and forms that show the
// right values are not filled again.
void LocalGenerationFormView::refresh() {
    if (!model_) return;
    auto& p = *parts_;
    LocalGenerationPanelModel& m = *model_;
    const auto availability = m.availability();
    const bool available = availability == LocalGenerationAvailability::available;
    p.unavailable->setVisible(!available);
    p.available->setVisible(available);
    if (p.backendField) {
        QVBoxLayout* slot = available ? p.backendSlot
                                      : static_cast<QVBoxLayout*>(findChild<QWidget*>("unavailableBackendSlot")->layout());
        // Moves the field only when its slot has changed, since moving hides it.
        if (p.backendField->parentWidget() != slot->parentWidget()) {
            // A field that has hidden itself stays hidden where it moves (moving hides a widget).
            const bool hiddenByItself =
                p.backendField->testAttribute(Qt::WA_WState_ExplicitShowHide) && p.backendField->isHidden();
            delete p.backendFollower;  // it followed the holder the field leaves
            p.backendField->setParent(slot->parentWidget());
            slot->addWidget(p.backendField);
            // A field nobody has shown or hidden yet counts as hidden too, so the test above also
            // asks whether that was done on purpose. A fresh field is therefore shown.
            p.backendField->setVisible(!hiddenByItself);
            // Made last, so it takes over the field's final state and not the hiding that came
            // with the move.
            p.backendFollower = new SlotFollowsItsWidget(slot->parentWidget(), p.backendField);
        }
    }
    if (!available) {
        p.unavailableText->setText(q(availabilityMessage(availability)));
        // The hidden form keeps its old contents; the refresh after local generation becomes
        // available fills it.
        return;
    }

    const auto model = m.selectedModel();
    const auto values = m.parameterValues();
    const auto errors = m.validationErrors();
    // Finds the message for one parameter. None is an answer as well: it clears an error that a
    // label showed before.
    const auto errorOf = [&](const char* id) -> std::optional<QString> {
        auto it = errors.find(id);
        if (it == errors.end()) return std::nullopt;
        return q(it->second);
    };

    p.errorBanner->setVisible(m.error().has_value());
    p.errorBanner->setText(q(m.error().value_or("")));

    // The model row sits up front until the model is ready, then inside Advanced.
    const bool ready = m.selectedModelState().kind == LocalModelState::Kind::ready;
    QVBoxLayout* modelSlot = ready ? p.advancedModelSlot : p.topModelSlot;
    if (p.modelRow->parentWidget() != modelSlot->parentWidget()) {
        p.modelRow->setParent(modelSlot->parentWidget());
        modelSlot->addWidget(p.modelRow);
        // Changing the parent hides a widget, so it has to be shown again.
        p.modelRow->show();
    }
    // An empty slot takes no row (and no spacing) of its own.
    p.topModelSlot->parentWidget()->setVisible(!ready);
    p.advancedModelSlot->parentWidget()->setVisible(ready);
    // Each model's row in the menu says whether it is on this computer.
    std::vector<PickerOption> choices;
    const auto states = m.store().states();
    for (const auto& d : m.modelChoices()) {
        // The store's own entry supplies the name; a model the store does not know is listed by
        // its id.
        const auto known = m.store().descriptor(d.id);
        const auto state = states.find(d.id);
        // Only the ready state counts as downloaded. A model without a state, or one still on its
        // way, gets the arrow.
        const bool downloaded = state != states.end() && state->second.kind == LocalModelState::Kind::ready;
        choices.push_back({q(known ? known->displayName : d.id), q(d.id),
                           downloaded ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("arrow.down.circle"),
                           downloaded ? QStringLiteral("Downloaded") : QStringLiteral("Not downloaded")});
    }
    // The options go in before the selection, so that the selected id is among them.
    p.modelPicker->setOptions(std::move(choices));
    p.modelPicker->setSelection(q(m.selectedModelID()));
    p.statusIcon->setModelID(m.selectedModelID());

    const auto warning = m.memoryWarning(model);
    p.memoryWarning->setVisible(warning.has_value());
    p.memoryWarning->setText(q(warning.value_or("")));

    // Fills a form only when the model's values differ from those last shown, and then only if the
    // form does not hold them already. After typing, the edit handler has already evened them out;
    // after a change from elsewhere they differ and the form is filled. Errors are set on each
    // pass, since they can change while the values stay.
    const auto show = [&](ParameterFormView* form, GenerationValues& shows) {
        if (shows != values) {
            shows = values;
            if (form->values() != values) form->setValues(values);
        }
        form->setValidationErrors(errors);
    };
    show(p.promptForm, p.promptShows);

    // Starting image: offered to klein models, shown whenever one is chosen.
    const auto selection = m.currentStartingImage();
    const bool offered = isFlux2Klein(model.family);
    // An image chosen earlier keeps the well visible after a switch to another model, so that the
    // user can still remove it.
    p.startingImage->setVisible(offered || selection.has_value());
    p.startingImageName->setText(selection ? q(selection->name)
                                           : QStringLiteral("Choose an image or drop one here."));
    p.chooseImage->setVisible(!selection);
    p.removeImage->setVisible(selection.has_value());
    // Asked again on each refresh, so a new source name appears only after a refresh. An empty
    // function counts as no source.
    const auto sourceName = startingImage_.sourceName ? startingImage_.sourceName() : std::nullopt;
    p.useSource->setVisible(!selection && sourceName.has_value());
    if (sourceName) {
        // A long file name is shortened in the middle; the whole name is in the tooltip.
        const QString full = QStringLiteral("Use ") + q(*sourceName);
        p.useSource->setText(p.useSource->fontMetrics().elidedText(full, Qt::ElideMiddle, 200));
        p.useSource->setToolTip(full);
    }
    p.denoise->setVisible(selection.has_value());
    // A field's committed value only: what the user is typing stays until they commit it.
    if (p.denoise->value() != QVariant(m.effectiveDenoise())) p.denoise->setValue(QVariant(m.effectiveDenoise()));
    p.denoise->label()->setError(errorOf("denoise"));

    // Size.
    const auto orientations = orientationChoices(model);
    std::vector<PickerOption> orientationOptions;
    for (auto o : orientations) orientationOptions.push_back({q(orientationTitle(o)), int(o)});
    // With a single orientation there is nothing to choose, so the picker is hidden; it still gets
    // its option and selection.
    p.orientationPicker->setVisible(orientations.size() >= 2);
    p.orientationPicker->setOptions(std::move(orientationOptions));
    p.orientationPicker->setSelection(int(m.selectedOrientation()));
    // Only the sizes of the selected orientation are listed. The row shows the aspect label, while
    // the value is the size text that the picker's handler parses.
    std::vector<PickerOption> sizeOptions;
    for (const auto& s : sizeChoices(model, m.selectedOrientation()))
        sizeOptions.push_back({q(s.aspectLabel()), q(sizeText(s))});
    p.sizePicker->setOptions(std::move(sizeOptions));
    p.sizePicker->setSelection(q(sizeText(m.selectedSize())));
    p.sizeLabel->setError(errorOf("size"));

    // Advanced.
    auto advancedParameters = m.advancedParameters();
    // The same signature keeps the present form, and with it the focus and unfinished text. A
    // different one, or no form yet, makes a new form.
    if (!p.advancedForm || signatureOf(advancedParameters) != p.advancedSignature)
        rebuildAdvancedForm(std::move(advancedParameters));
    // For a form just made, the shown values are already the model's, so this only sets its
    // errors.
    show(p.advancedForm, p.advancedShows);
    // Tells of trouble inside the section even while it is closed; none takes the note away again.
    p.advanced->setSummary(m.advancedNeedsAttention() ? std::optional<QString>(QStringLiteral("Needs attention"))
                                                     : std::nullopt);
}

}  // namespace vardel

#include "moc_local_generation_form_view.cpp"
