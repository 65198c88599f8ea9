/*
 * Shows either the generation form or the details of the job on the canvas, switched by a two-tab
 * row. The chosen tab lives in the window state: a click writes it there, and refresh reads it
 * back into the tabs and the page stack. The details follow the canvas model and the generation
 * service, whose signals queue a refresh that fetches the current details, compares them with
 * those shown and rebuilds the sections when they differ. Each section's open state is a setting
 * under its own key, so it outlives the section widgets, which every rebuild replaces.
 */
#include "Vardel/workspace/views/generate_inspector_view.h"
#include "Vardel/support/date_text.h"
#include "Vardel/workspace/views/workspace_accessibility.h"

#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/views/generate_job_actions.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {
// The stored key of a details section's open state.
constexpr const char* expandedKeyProperty = "vardel.expandedKey";
}  // namespace

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// One tab of the inspector's row: a symbol, a pill behind it while selected.
class TabButton : public QAbstractButton {
public:
    TabButton(std::string symbol, QString help, QString name, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)) {
        // No button group ties the tabs together, and a click toggles a checkable button by
        // itself. A click on the selected tab therefore unchecks it until
        // GenerateInspectorView::refresh sets both tabs from the window state again.
        setCheckable(true);
        setToolTip(help);
        setAccessibleName(name);
        setFixedHeight(28);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        // As the library inspector's tabs: reached by Tab, and a click leaves the focus where it was.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    // Paints everything itself, from the back forward: pill, symbol, focus ring. At the fixed
    // height of 28 the 2-point inset leaves a pill 24 high, and the centred 16-point symbol has 4
    // points free above and below it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(palette().color(QPalette::Highlight));
            p.drawRoundedRect(r, 6, 6);
        }
        const QColor color = isChecked() ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::WindowText);
        const qreal side = 16;
        SymbolIcons::paint(p, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), symbol_, color);
        // The keyboard's focus: the accent ring, or on the chosen tab's accent fill a ring of
        // the fill's text colour inside it, where an accent ring would not show.
        if (hasFocus()) {
            // The inner ring sits 2 points further in, so its corner radius drops from 6 to 4 to
            // stay concentric with the pill.
            if (isChecked()) strokeInside(p, r.adjusted(2, 2, -2, -2), 4, color, 1.5);
            else strokeInside(p, r, 6, palette().color(QPalette::Highlight), 2);
        }
    }

    // The ring depends on hasFocus(), so gaining or losing the focus has to repaint the tab.
    void focusInEvent(QFocusEvent* event) override {
        QAbstractButton::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QAbstractButton::focusOutEvent(event);
        update();
    }

private:
    std::string symbol_;
};

// The title doubles as the object name, which is what field() and sectionFields() look fields up
// by. Changing a title therefore changes the key its callers must use.
ReadOnlyField* namedField(const QString& title, const QString& value, QWidget* parent) {
    auto* field = new ReadOnlyField(title, value, parent);
    field->setObjectName(title);
    return field;
}

// Returns the box and hands its layout back through column, so that the caller can add fields in
// order. The margins are zero; the spacing of 10 is all that separates the fields. rebuild()
// passes no parent and gives the finished box to a CollapsibleSection.
QWidget* fieldColumn(QWidget* parent, QVBoxLayout*& column) {
    auto* box = new QWidget(parent);
    column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    return box;
}

}  // namespace

// ---- details ----

GenerateDetailsPanel::GenerateDetailsPanel(WorkspaceCanvasModel& canvas, GenerationService& service,
                                           GenerateJobActions& actions, AppSettings& settings, QWidget* parent)
    : QWidget(parent), canvas_(canvas), service_(service), actions_(actions), settings_(settings) {
    setObjectName(QStringLiteral("generateDetailsPanel"));
    markAccessibleGroup(*this);
    setAccessibleName(QStringLiteral("Job details"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    empty_ = new QWidget(pages_);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->addStretch(1);
    auto* symbol = new QLabel(empty_);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(SymbolIcons::pixmap("info.circle", 32, palette().color(QPalette::PlaceholderText), devicePixelRatioF()));
    emptyColumn->addWidget(symbol);
    auto* title = new QLabel(QStringLiteral("No Image Shown"), empty_);
    title->setFont(textFont(TextStyle::headline));
    title->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(title);
    auto* description =
        new QLabel(QStringLiteral("Choose a result or a job in History to see its settings and files."), empty_);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    description->setFont(textFont(TextStyle::callout));
    description->setForegroundRole(QPalette::PlaceholderText);
    emptyColumn->addWidget(description);
    emptyColumn->addStretch(1);
    pages_->addWidget(empty_);

    detailsPage_ = new QWidget(pages_);
    auto* column = new QVBoxLayout(detailsPage_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new PanelHeader(QStringLiteral("Details"), 0, PanelBadgeTint::neutral, detailsPage_));
    auto* scroll = new PanelScrollContent(16);
    auto* holder = new QWidget(scroll);
    // rebuild() adds and removes sections inside this holder alone; the header and the card around
    // it stay for the panel's lifetime.
    sections_ = new QVBoxLayout(holder);
    sections_->setContentsMargins(0, 0, 0, 0);
    sections_->setSpacing(16);
    scroll->addRow(holder);
    column->addWidget(new PanelCard(scroll, nullptr, detailsPage_), 1);
    pages_->addWidget(detailsPage_);

    // A zero timer runs the refresh on a later turn of the event loop, once the code that emitted
    // the signal has returned. Several signals in a row queue several refreshes, and those that
    // find equal details return early. With this as the context, a pending call is dropped if the
    // panel is destroyed first.
    const auto later = [this] { QTimer::singleShot(0, this, &GenerateDetailsPanel::refresh); };
    // The sections' open states are the application's: a section opened or closed in one window
    // opens or closes in every window at once.
    connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
        for (CollapsibleSection* section : sectionWidgets_)
            if (section->property(expandedKeyProperty).toString() == key) section->setExpanded(settings_.boolValue(key, true));
    });
    connect(&canvas_, &WorkspaceCanvasModel::changed, this, later);
    connect(&service_, &GenerationService::jobsChanged, this, later);
    refresh();
}

// A running job comes with the canvas state itself. A finished or unfinished one supplies just its
// id, and the entry is looked up through actions_; when there is no such entry the result is
// empty, and the panel shows its "No Image Shown" page as it does for the placeholder.
std::optional<GenerateJobDetails> GenerateDetailsPanel::currentDetails() const {
    const auto state = canvas_.state();
    switch (state.kind) {
    case GenerateCanvasState::Kind::running: return GenerateJobDetails::of(*state.job);
    case GenerateCanvasState::Kind::finished:
    case GenerateCanvasState::Kind::unfinished: {
        // Each kind fills its own member of the state, so the id must be read from the one that
        // matches.
        const QUuid id = state.kind == GenerateCanvasState::Kind::finished ? state.result->id : state.unfinished->id;
        if (auto entry = actions_.entry(id)) return GenerateJobDetails::of(*entry);
        return std::nullopt;
    }
    case GenerateCanvasState::Kind::placeholder: return std::nullopt;
    }
    return std::nullopt;
}

void GenerateDetailsPanel::refresh() {
    auto details = currentDetails();
    // Equal details leave the existing widgets in place. built_ lets the first call through: with
    // nothing on the canvas the details are empty and equal an empty shown_, and returning then
    // would skip the choice of page.
    if (built_ && details == shown_) return;
    built_ = true;
    shown_ = std::move(details);
    rebuild();
}

// copyText, when set, takes the place of the system clipboard, which is then not touched. The
// result tells the field's copy action whether the text was handed on.
bool GenerateDetailsPanel::copy(const QString& text) {
    if (copyText) {
        copyText(text);
        return true;
    }
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
        return true;
    }
    return false;
}

void GenerateDetailsPanel::rebuild() {
    // Deletion waits for the event loop, so a section that is still in the middle of emitting a
    // signal is not destroyed under it. Clearing the list at once keeps the lookups and the
    // settings handler away from the outgoing sections.
    for (auto* s : sectionWidgets_) s->deleteLater();
    sectionWidgets_.clear();
    if (!shown_) {
        pages_->setCurrentWidget(empty_);
        return;
    }
    pages_->setCurrentWidget(detailsPage_);
    const GenerateJobDetails& d = *shown_;
    // Sections appear in the order of these calls. A key with no stored value counts as open. The
    // object name serves section(), and the property lets the settings handler find the section by
    // its key.
    const auto addSection = [this](const QString& title, const QString& key, QWidget* content) {
        auto* section = new CollapsibleSection(title, settings_.boolValue(key, true), content);
        section->setObjectName(title);
        section->setProperty(expandedKeyProperty, key);
        markAccessibleGroup(*section);
        section->setAccessibleName(title);
        // The lambda holds a plain pointer to the section, which is valid because the section is
        // also the sender: the connection ends when it is deleted.
        connect(section, &CollapsibleSection::expandedChanged, this, [this, key, section](bool open) {
            settings_.setBool(key, open);
            section->setExpanded(open);
        });
        sections_->addWidget(section);
        sectionWidgets_.push_back(section);
    };
    const auto copyable = [this](ReadOnlyField* field, const QString& text) {
        // The text is captured by value, because an outgoing section can exist for a moment after
        // shown_ has been replaced.
        field->setCopyAction([this, text] { return copy(text); });
    };

    // The negative prompt arrives as an ordinary row but is shown beside the prompt; the loop over
    // the rows further down skips it so that it does not appear twice.
    const auto negative = d.rowValue("Negative");
    if (d.prompt || negative) {
        QVBoxLayout* column = nullptr;
        QWidget* box = fieldColumn(nullptr, column);
        if (d.prompt) {
            auto* field = namedField(QStringLiteral("Prompt"), qs(*d.prompt), box);
            copyable(field, qs(*d.prompt));
            column->addWidget(field);
        }
        if (negative) {
            auto* field = namedField(QStringLiteral("Negative Prompt"), qs(*negative), box);
            copyable(field, qs(*negative));
            column->addWidget(field);
        }
        addSection(QStringLiteral("Prompt"), promptExpandedKey, box);
    }
    {
        QVBoxLayout* column = nullptr;
        QWidget* box = fieldColumn(nullptr, column);
        if (d.error) {
            auto* field = namedField(QStringLiteral("Error"), qs(*d.error), box);
            QPalette red = field->valueLabel()->palette();
            red.setColor(QPalette::WindowText, QColor(255, 59, 48));
            field->valueLabel()->setPalette(red);
            column->addWidget(field);
        }
        // The template is left out when the Model row already reads the same. With a template "A"
        // and a Model row "A" just Model appears; with a Model row "B", or none at all, the
        // optionals differ and Template is added.
        if (d.rowValue("Model") != std::optional<std::string>(d.templateName))
            column->addWidget(namedField(QStringLiteral("Template"), qs(d.templateName), box));
        if (d.originCaption) column->addWidget(namedField(QStringLiteral("Origin"), qs(*d.originCaption), box));
        for (const auto& row : d.rows)
            if (row.label != "Negative") column->addWidget(namedField(qs(row.label), qs(row.value), box));
        // Added for any details, unlike the prompt and files sections, which need something to
        // show.
        addSection(QStringLiteral("Generation"), generationExpandedKey, box);
    }
    if (!d.outputs.empty() || d.created || d.duration) {
        QVBoxLayout* column = nullptr;
        QWidget* box = fieldColumn(nullptr, column);
        for (std::size_t i = 0; i < d.outputs.size(); ++i) {
            // A single output is titled "Image"; three become "Image 1", "Image 2" and "Image 3".
            // The numbers keep the titles distinct for field().
            const QString title = d.outputs.size() == 1 ? QStringLiteral("Image") : QStringLiteral("Image %1").arg(i + 1);
            auto* field = namedField(title, qs(d.outputs[i]), box);
            copyable(field, qs(d.outputs[i]));
            column->addWidget(field);
        }
        if (d.created)
            column->addWidget(namedField(
                QStringLiteral("Created"), shortDateTimeText(d.created->toLocalTime()), box));
        if (d.duration) column->addWidget(namedField(QStringLiteral("Time"), *d.duration, box));
        addSection(QStringLiteral("Files"), filesExpandedKey, box);
    }
}

std::vector<std::pair<QString, std::vector<QString>>> GenerateDetailsPanel::sectionFields() const {
    std::vector<std::pair<QString, std::vector<QString>>> out;
    for (auto* section : sectionWidgets_) {
        std::vector<QString> titles;
        // The search has to be recursive, as findChildren is by default, because the fields are
        // children of the column box and not of the section itself.
        for (auto* field : section->findChildren<ReadOnlyField*>())
            titles.push_back(field->objectName());
        out.emplace_back(section->objectName(), std::move(titles));
    }
    return out;
}

// Both titles are needed, since a title can name a section and a field alike: "Prompt" is a field
// within the section "Prompt". Gives null when either is absent, for instance while the empty page
// is shown.
ReadOnlyField* GenerateDetailsPanel::field(const QString& sectionTitle, const QString& title) const {
    auto* s = section(sectionTitle);
    if (!s) return nullptr;
    for (auto* field : s->findChildren<ReadOnlyField*>())
        if (field->objectName() == title) return field;
    return nullptr;
}

// The pointer is good until the next rebuild, which schedules the section for deletion, so callers
// should look it up again rather than keep it.
CollapsibleSection* GenerateDetailsPanel::section(const QString& title) const {
    for (auto* s : sectionWidgets_)
        if (s->objectName() == title) return s;
    return nullptr;
}

// ---- inspector ----

GenerateInspectorView::GenerateInspectorView(ProjectWindowState& state, WorkspaceCanvasModel& canvas,
                                             GenerationService& service, GenerateJobActions& actions, QWidget* form,
                                             QWidget* parent)
    : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("generateInspector"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* tabs = new QWidget(this);
    markAccessibleGroup(*tabs);
    tabs->setAccessibleName(QStringLiteral("Inspector tabs"));
    auto* row = new QHBoxLayout(tabs);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(4);
    formTab_ = new TabButton("slider.horizontal.3", QStringLiteral("The settings of the next generation"),
                             QStringLiteral("Generate"), tabs);
    detailsTab_ = new TabButton("info.circle", QStringLiteral("The settings and files of the shown image"),
                                QStringLiteral("Details"), tabs);
    row->addWidget(formTab_, 1);
    row->addWidget(detailsTab_, 1);
    layout->addWidget(tabs);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_, 1);
    // Without a form a centred label fills the first page, so form_ is never null and refresh()
    // can switch to it unchecked.
    if (!form) {
        form = new QWidget();
        form->setObjectName(QStringLiteral("placeholder"));
        auto* column = new QVBoxLayout(form);
        auto* label = new QLabel(QStringLiteral("Generation form"), form);
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setFont(textFont(TextStyle::callout));
        column->addWidget(label);
    }
    form_ = form;
    // The page stack becomes the parent, so a form passed in is owned by the inspector from here
    // on and destroyed with it.
    form_->setParent(pages_);
    pages_->addWidget(form_);
    details_ = new GenerateDetailsPanel(canvas, service, actions, state.services().defaults, pages_);
    pages_->addWidget(details_);
    // The state is written before refresh() reads it. Calling refresh() directly switches the page
    // within the click, and also checks the tab again when it was already the selected one.
    connect(formTab_, &QAbstractButton::clicked, this, [this] { state_.setGeneratePanel(GeneratePanelTab::form); refresh(); });
    connect(detailsTab_, &QAbstractButton::clicked, this, [this] {
        state_.setGeneratePanel(GeneratePanelTab::details);
        refresh();
    });
    // Covers changes of the window state made elsewhere; the refresh reads the tab afresh, so it
    // makes no difference what changed.
    connect(&state_, &ProjectWindowState::changed, this, [this] { QTimer::singleShot(0, this, &GenerateInspectorView::refresh); });
    refresh();
}

// Works in one direction, from the window state to the widgets: exactly one tab ends up checked,
// and the page matches it.
void GenerateInspectorView::refresh() {
    const bool details = state_.generatePanel() == GeneratePanelTab::details;
    formTab_->setChecked(!details);
    detailsTab_->setChecked(details);
    pages_->setCurrentWidget(details ? static_cast<QWidget*>(details_) : form_);
    // Brings the details up to date as they come into view, without waiting for a refresh that may
    // still be queued; it costs little when nothing has changed.
    if (details) details_->refresh();
}

}  // namespace vardel

#include "moc_generate_inspector_view.cpp"
