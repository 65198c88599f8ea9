/*
 * Builds the settings tabs and keeps their controls in step with the settings, theme, notification
 * and ComfyUI objects handed in. Control runs in a circle: a user's change goes to the object
 * behind it, whose change signal queues a refresh through refreshSoon(), and refresh() copies the
 * stored state back into the widgets. Each refresh() keeps its own setChecked() calls from being
 * taken for user input, by signal blockers or a flag. SettingsView maps tab indexes to
 * PreferencesTab values, remembers the selected tab, and loads the ComfyUI model when shown and
 * commits it when hidden.
 */
#include "Vardel/shell/settings_window.h"

#include "Vardel/components/hint_icon.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/app_theme.h"
#include "Vardel/app/settings_models.h"
#include "Vardel/app/work_notifications.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QStyle>
#include <QHideEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

constexpr int paneWidth = 500;

// Recomputes a pane once on the next turn of the event loop, however many changes came.
template <typename Pane>
void refreshSoon(Pane* pane) {
    // A dynamic property on the pane serves as the flag. If three settings change in one turn, the
    // first call queues the timer, the other two return here, and refresh() runs once.
    QPointer<Pane> guard(pane);
    if (pane->property("refreshQueued").toBool()) return;
    pane->setProperty("refreshQueued", true);
    QTimer::singleShot(0, pane, [guard] {
        if (!guard) return;
        // Cleared before refresh(), so that a change arriving while the pane recomputes queues
        // another round instead of being lost.
        guard->setProperty("refreshQueued", false);
        guard->refresh();
    });
}

// The layout is installed on the pane by its constructor. A widget holds one layout, so call this
// once for each pane.
QVBoxLayout* paneColumn(QWidget* pane) {
    pane->setMinimumWidth(paneWidth);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    return column;
}

// Gives the box a parent but no place: the caller adds it to the column and sets a layout inside
// it.
QGroupBox* section(QWidget* pane, const QString& title = {}) {
    auto* box = new QGroupBox(title, pane);
    return box;
}

// A label followed by hint icons, spaced 4 and centred vertically.
QWidget* labelRow(QWidget* parent, QWidget* first, std::initializer_list<QWidget*> hints) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    // The layout moves the widgets under row, whatever parent they were made with, so they are
    // shown, hidden and deleted with the row.
    h->addWidget(first);
    for (QWidget* hint : hints) h->addWidget(hint);
    // Takes up the spare width, so the hints stay next to the label instead of drifting to the
    // right edge.
    h->addStretch(1);
    return row;
}

QIcon iconOfTab(PreferencesTab tab, const QPalette& palette) {
    // The colour is fixed when the icon is made, so icons must be made again after a palette
    // change; updateIcons() does that.
    const char* name = symbol(tab);
    if (SymbolIcons::isKnown(name)) return SymbolIcons::icon(name, palette.color(QPalette::WindowText));
    // Symbols the table lacks: the desktop's own icons of settings and looks, at the tabs' size
    // (a theme icon of another size would widen the tab past its label). The icon theme is looked
    // for first: the General and Appearance tabs come before any symbol has set it up, and showed no
    // icon until the look changed.
    SymbolIcons::ensureIconTheme();
    const QIcon themed = QIcon::fromTheme(tab == PreferencesTab::general ? QStringLiteral("preferences-system")
                                                                         : QStringLiteral("preferences-desktop-theme"));
    QIcon fixed;
    for (int size : {16, 32}) fixed.addPixmap(themed.pixmap(size, size));
    return fixed;
}

}  // namespace

// The pane keeps references to the settings and the notification service, so both must outlive it.
// The diagnostics functions are moved in and may be empty.
GeneralSettingsPane::GeneralSettingsPane(AppSettings& defaults, WorkNotificationService& notifications, QWidget* parent,
                                         DiagnosticsSwitches diagnostics)
    : QWidget(parent), defaults_(defaults), notifications_(notifications), diagnostics_(std::move(diagnostics)) {
    setObjectName("generalPane");
    auto* column = paneColumn(this);
    auto* box = section(this);
    auto* v = new QVBoxLayout(box);
    reopen_ = new QCheckBox(QStringLiteral("Reopen last project at launch"), box);
    reopen_->setObjectName("reopenLastProject");
    notify_ = new QCheckBox(QStringLiteral("Notify when generations and downloads finish"), box);
    notify_->setObjectName("notifyWorkFinished");
    notify_->setToolTip(QStringLiteral("A notification when a generation, an upscale or a model download finishes "
                                       "while Vardel is in the background."));
    // Without a notification service on the session bus (or without a session bus) the desktop
    // shows nothing; there is no per-application switch to point to.
    deniedNote_ = new QLabel(QStringLiteral("No notification service answers on this desktop, so Vardel cannot "
                                            "show notifications."),
                             box);
    deniedNote_->setWordWrap(true);
    deniedNote_->setObjectName("notificationsDenied");
    deniedNote_->setForegroundRole(QPalette::PlaceholderText);
    // Starts from the label's own font: 10 points become 8.5. The notes in the privacy section
    // share this font.
    QFont small = deniedNote_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    deniedNote_->setFont(small);
    v->addWidget(reopen_);
    v->addWidget(notify_);
    v->addWidget(deniedNote_);
    column->addWidget(box);

    // Each switch a row: the check box, and under it what it sends, in small secondary text.
    auto* privacy = section(this);
    privacy->setObjectName("diagnosticsSection");
    auto* p = new QVBoxLayout(privacy);
    // The check box comes in as a reference to a pointer, so each call fills the member,
    // usageStats_ or crashReports_, that the connections and refresh() use later. Both calls must
    // therefore come before the connect() calls.
    const auto row = [&](QCheckBox*& check, const char* name, const QString& title, const char* noteName,
                         const QString& note, bool hasDestination, const QString& nowhere) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(4);
        check = new QCheckBox(title, privacy);
        check->setObjectName(name);
        auto* footnote = new QLabel(note, privacy);
        footnote->setObjectName(noteName);
        footnote->setWordWrap(true);
        footnote->setForegroundRole(QPalette::PlaceholderText);
        footnote->setFont(small);
        // Under the box's text, not under its indicator.
        footnote->setContentsMargins(style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                                         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing),
                                     0, 0, 0);
        stack->addWidget(check);
        stack->addWidget(footnote);
        // The extra note depends on a value read once, here; refresh() does not revisit it. Its
        // object name is derived from the note's, as in "shareUsageStatsNoteUnsent".
        if (!hasDestination) {
            auto* unsent = new QLabel(nowhere, privacy);
            unsent->setObjectName(QString::fromLatin1(noteName) + QStringLiteral("Unsent"));
            unsent->setWordWrap(true);
            unsent->setForegroundRole(QPalette::PlaceholderText);
            unsent->setFont(small);
            unsent->setContentsMargins(footnote->contentsMargins());
            stack->addWidget(unsent);
        }
        p->addLayout(stack);
    };
    row(usageStats_, "shareUsageStats", QStringLiteral("Share anonymous usage stats"), "shareUsageStatsNote",
        QStringLiteral("Which features are used and how many images a library holds, in coarse ranges. Never "
                       "names, prompts or paths."),
        diagnostics_.usageStatsHaveDestination,
        QStringLiteral("This build of Vardel has no address to send usage stats to: nothing is sent."));
    row(crashReports_, "sendCrashReports", QStringLiteral("Send crash reports"), "sendCrashReportsNote",
        QStringLiteral("When Vardel crashes or a task fails, what broke and where in Vardel, with home folders, "
                       "paths, addresses and tokens removed."),
        diagnostics_.crashReportsHaveDestination,
        QStringLiteral("This build of Vardel has no address to send crash reports to: nothing is sent."));
    column->addWidget(privacy);
    column->addStretch(1);

    connect(usageStats_, &QCheckBox::toggled, this, [this](bool on) {
        // The setter may be empty. The refresh queued after it reads the value back, so the box
        // ends up showing what is in force rather than what was clicked.
        if (diagnostics_.setUsageStats) diagnostics_.setUsageStats(on);
        refreshSoon(this);
    });
    connect(crashReports_, &QCheckBox::toggled, this, [this](bool on) {
        if (diagnostics_.setCrashReports) diagnostics_.setCrashReports(on);
        refreshSoon(this);
    });

    connect(reopen_, &QCheckBox::toggled, this, [this](bool on) {
        defaults_.setBool(QString::fromLatin1(reopenLastProjectKey), on);
    });
    connect(notify_, &QCheckBox::toggled, this, [this](bool on) {
        // Passes on real changes only, so a toggle to the state the service already has does not
        // set it again. The queued refresh then brings the box and the note below it in line with
        // the service.
        if (on != notifications_.isEnabled()) notifications_.setEnabled(on);
        refreshSoon(this);
    });
    connect(&notifications_, &WorkNotificationService::permissionChanged, this, [this] { refreshSoon(this); });
    connect(&notifications_, &WorkNotificationService::enabledChanged, this, [this] { refreshSoon(this); });
    connect(&defaults_, &AppSettings::changed, this, [this] { refreshSoon(this); });
    // Fills the boxes before the pane is first shown; until here they are all unchecked.
    refresh();
    // Each appearance reads the permission again; it never asks.
    notifications_.refreshPermission(false);
}

void GeneralSettingsPane::refresh() {
    // Blocks toggled until the function returns. Without this, setChecked() would run the handlers
    // above and write the values just read back to where they came from.
    const QSignalBlocker a(reopen_), b(notify_), c(usageStats_), d(crashReports_);
    // With no getter the box is shown checked.
    usageStats_->setChecked(diagnostics_.usageStats ? diagnostics_.usageStats() : true);
    crashReports_->setChecked(diagnostics_.crashReports ? diagnostics_.crashReports() : true);
    reopen_->setChecked(defaults_.boolValue(QString::fromLatin1(reopenLastProjectKey), true));
    notify_->setChecked(notifications_.isEnabled());
    // The note matters only to a user who wants notifications, so it stays hidden while the switch
    // is off, even if permission is denied.
    deniedNote_->setVisible(notifications_.isEnabled() &&
                            notifications_.permission() == NotificationPermission::denied);
}

AppearanceSettingsPane::AppearanceSettingsPane(ThemeController& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
    setObjectName("appearancePane");
    auto* column = paneColumn(this);
    auto* box = section(this);
    auto* form = new QFormLayout(box);
    auto* choices = new QWidget(box);
    auto* v = new QVBoxLayout(choices);
    v->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(this);
    for (AppTheme t : allAppThemes) {
        auto* option = new QRadioButton(title(t), choices);
        option->setObjectName(QStringLiteral("theme-") + rawValue(t));
        // The theme's enum value is the button's id, which lets the handler below turn an id
        // straight back into an AppTheme.
        group->addButton(option, static_cast<int>(t));
        v->addWidget(option);
        // refresh() looks a button up by the theme's enum value, so allAppThemes must list the
        // themes in enum order, starting at 0.
        options_.push_back(option);
    }
    form->addRow(QStringLiteral("Theme:"), choices);
    column->addWidget(box);
    column->addStretch(1);
    connect(group, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        // Picking another theme makes the group report twice, off for the old button and on for
        // the new one; only the second counts. The comparison also stops the report that refresh()
        // causes, since by then the id equals the current theme.
        if (on && static_cast<AppTheme>(id) != theme_.theme()) theme_.setTheme(static_cast<AppTheme>(id));
    });
    refresh();
}

void AppearanceSettingsPane::refresh() {
    for (QRadioButton* option : options_) {
        // This silences the button's own signals, but the button group still sends idToggled; its
        // handler finds the theme unchanged and does nothing.
        const QSignalBlocker block(option);
        // In an exclusive group the checked button cannot be unchecked directly; checking the
        // wanted one releases it. The loop therefore ends with one button checked, whatever the
        // order.
        option->setChecked(option == options_[static_cast<std::size_t>(theme_.theme())]);
    }
}

GenerationSettingsPane::GenerationSettingsPane(AppSettings& defaults, QWidget* parent,
                                               const LocalGenerationSection& makeLocal)
    : QWidget(parent), defaults_(defaults) {
    setObjectName("generationPane");
    auto* column = paneColumn(this);
    setMinimumHeight(300);
    auto* first = section(this);
    auto* v = new QVBoxLayout(first);
    visible_ = new QCheckBox(QStringLiteral("Show Image Generation"), first);
    visible_->setObjectName("generationVisible");
    auto* hint = new HintIcon(QStringLiteral("Shows the generation panel and History in the project toolbar. Generate "
                                             "on this computer or with a ComfyUI server; images are saved in the "
                                             "folder you are in."),
                              HintIcon::Kind::info, first);
    v->addWidget(labelRow(first, visible_, {hint}));
    column->addWidget(first);

    // An empty factory and a factory that returns null both lead to the fallback section. The pane
    // is passed as the parent, and the widget that comes back is placed in the column here.
    if (QWidget* local = makeLocal ? makeLocal(this) : nullptr) {
        column->addWidget(local);
    } else {
        auto* fallback = section(this);
        auto* lv = new QVBoxLayout(fallback);
        auto* header = new QLabel(QStringLiteral("<b>Local Generation</b>"), fallback);
        auto* warning = new HintIcon(QStringLiteral("Local generation is not available on this computer yet."),
                                     HintIcon::Kind::warning, fallback);
        warning->setObjectName("localGenerationHint");
        lv->addWidget(labelRow(fallback, header, {warning}));
        column->addWidget(fallback);
    }
    column->addStretch(1);

    // Only the setting is written here. The changed signal connected below covers changes made
    // elsewhere too, so the box follows the setting in both cases.
    connect(visible_, &QCheckBox::toggled, this, [this](bool on) {
        defaults_.setBool(QString::fromLatin1(generationVisibleKey), on);
    });
    connect(&defaults_, &AppSettings::changed, this, [this] { refreshSoon(this); });
    refresh();
}

void GenerationSettingsPane::refresh() {
    // Keeps the restored state from being written to the settings as if the user had clicked.
    const QSignalBlocker block(visible_);
    visible_->setChecked(defaults_.boolValue(QString::fromLatin1(generationVisibleKey), true));
}

// Shows and edits the state held by the model, which must outlive the pane. The widgets hold no
// settings of their own: input goes to the model, and refresh() draws what the model reports.
ComfyUISettingsPane::ComfyUISettingsPane(PreferencesViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("comfyUIPane");
    auto* column = paneColumn(this);
    setMinimumHeight(300);
    auto* first = section(this);
    auto* fv = new QVBoxLayout(first);
    enabled_ = new QCheckBox(QStringLiteral("Enable ComfyUI Integration"), first);
    enabled_->setObjectName("comfyUIEnabled");
    fv->addWidget(enabled_);
    column->addWidget(first);

    auto* connection = section(this, QStringLiteral("Connection"));
    auto* form = new QFormLayout(connection);
    // This hint and the others on the pane start without text; refresh() fills them in and decides
    // which are visible.
    hostHint_ = new HintIcon(QString(), HintIcon::Kind::error, connection);
    hostHint_->setObjectName("hostHint");
    host_ = new QLineEdit(connection);
    host_->setObjectName("comfyUIHost");
    host_->setPlaceholderText(QStringLiteral("192.168.1.100"));
    form->addRow(labelRow(connection, new QLabel(QStringLiteral("Host"), connection), {hostHint_}), host_);
    port_ = new QLineEdit(connection);
    port_->setObjectName("comfyUIPort");
    port_->setPlaceholderText(QStringLiteral("8188"));
    form->addRow(QStringLiteral("Port"), port_);
    tls_ = new QCheckBox(QStringLiteral("Use TLS (HTTPS)"), connection);
    tls_->setObjectName("comfyUITLS");
    blockedHint_ = new HintIcon(QString(), HintIcon::Kind::warning, connection);
    blockedHint_->setObjectName("plaintextBlockedHint");
    warningHint_ = new HintIcon(QString(), HintIcon::Kind::warning, connection);
    warningHint_->setObjectName("plaintextWarningHint");
    form->addRow(labelRow(connection, tls_, {blockedHint_, warningHint_}));

    auto* testRow = new QWidget(connection);
    auto* h = new QHBoxLayout(testRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    result_ = new QLabel(testRow);
    result_->setObjectName("testResult");
    resultHint_ = new HintIcon(QString(), HintIcon::Kind::error, testRow);
    resultHint_->setObjectName("testResultHint");
    busy_ = new QProgressBar(testRow);
    // Equal minimum and maximum make Qt draw a moving busy bar without a percentage, as the length
    // of a test is not known.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedWidth(60);
    busy_->setFixedHeight(10);
    test_ = new QPushButton(QStringLiteral("Test Connection"), testRow);
    test_->setObjectName("testConnection");
    auto* resultBox = new QHBoxLayout;
    resultBox->setSpacing(4);
    resultBox->addWidget(result_);
    resultBox->addWidget(resultHint_);
    h->addLayout(resultBox);
    h->addStretch(1);
    h->addWidget(busy_);
    h->addWidget(test_);
    form->addRow(testRow);
    // Why the test failed, on the pane itself; the hint beside the result adds the details.
    reason_ = new QLabel(connection);
    reason_->setObjectName("testReason");
    reason_->setWordWrap(true);
    // Shows the message literally; with automatic detection, a message containing tags could be
    // rendered as rich text.
    reason_->setTextFormat(Qt::PlainText);
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reason_->setVisible(false);
    form->addRow(reason_);
    column->addWidget(connection);
    column->addStretch(1);

    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        // refresh() sets this box as well, and that also sends toggled. Without the check, drawing
        // the model's state would call back into the model's setters.
        if (refreshing_) return;
        model_.setIsEnabled(on);
        model_.setEnabled(on);
    });
    // textEdited comes from typing and not from setText(), so these two handlers need no
    // refreshing_ check. Each keystroke reaches the model, while commit() waits for Return or for
    // the settings view to be hidden.
    connect(host_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setHost(text); });
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setPortString(text); });
    connect(host_, &QLineEdit::returnPressed, this, [this] { model_.commit(); });
    connect(port_, &QLineEdit::returnPressed, this, [this] { model_.commit(); });
    connect(tls_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) model_.setUseTLS(on);
    });
    connect(test_, &QPushButton::clicked, this, [this] { model_.testConnection(); });
    // The model may report several changes for one action; they are gathered into a single
    // refresh.
    connect(&model_, &PreferencesViewModel::changed, this, [this] { refreshSoon(this); });
    refresh();
}

void ComfyUISettingsPane::refresh() {
    // Stays set until the last line, so an early return added in between would leave the check
    // boxes' handlers switched off for good.
    refreshing_ = true;
    enabled_->setChecked(model_.isEnabled());
    // setText() moves the cursor to the end and drops the undo history. Since typing queues a
    // refresh, an unconditional call would throw the cursor to the end after a keystroke in the
    // middle of the host.
    if (host_->text() != model_.host()) host_->setText(model_.host());
    if (port_->text() != model_.portString()) port_->setText(model_.portString());
    tls_->setChecked(model_.useTLS());
    // A missing text hides the hint and leaves its old text in place, unseen; a text that is
    // present is shown.
    const auto setHint = [](HintIcon* hint, const std::optional<QString>& text) {
        hint->setVisible(text.has_value());
        if (text) hint->setHintText(*text);
    };
    setHint(hostHint_, model_.hostValidationMessage());
    setHint(blockedHint_, model_.plaintextBlockedMessage());
    setHint(warningHint_, model_.plaintextWarning());

    using Kind = ComfyUIConnectionStatus::Kind;
    const ComfyUIConnectionStatus& status = model_.testStatus();
    QPalette palette = result_->palette();
    // Taken from the pane's font, not the label's, so repeated refreshes do not shrink the text
    // further: 10 points give 8.5 each time, not 8.5 and then about 7.2.
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    result_->setFont(caption);
    switch (status.kind) {
    case Kind::connected:
        // The version is optional: "1.2" gives "✓ Connected (v1.2)", and without one the text is
        // just "✓ Connected".
        result_->setText(QStringLiteral("✓ ") + (status.version ? QStringLiteral("Connected (v%1)").arg(*status.version)
                                                                : QStringLiteral("Connected")));
        palette.setColor(QPalette::WindowText, QColor(0x2e, 0x9d, 0x4a));
        result_->setVisible(true);
        resultHint_->setVisible(false);
        break;
    case Kind::error:
        result_->setText(QStringLiteral("Connection failed"));
        palette.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x2f));
        result_->setVisible(true);
        // The details follow the message after a blank line, while the label on the pane gets the
        // message alone.
        resultHint_->setHintText(status.detail ? status.message + QStringLiteral("\n\n") + *status.detail
                                               : status.message);
        resultHint_->setVisible(true);
        reason_->setText(status.message);
        break;
    // Neither state has a result to show, so the outcome of an earlier test is removed. A running
    // test is shown by the busy bar, which follows isTesting() and not this status.
    case Kind::disconnected:
    case Kind::connecting:
        result_->clear();
        result_->setVisible(false);
        resultHint_->setVisible(false);
        break;
    }
    // Outside the error case the label keeps its last text, so hiding it here is what removes an
    // old reason.
    reason_->setVisible(status.kind == Kind::error && !status.message.isEmpty());
    reason_->setFont(caption);
    reason_->setForegroundRole(QPalette::PlaceholderText);
    result_->setPalette(palette);
    busy_->setVisible(model_.isTesting());
    // A test needs a host, and a second one cannot be started from the button while the first is
    // running.
    test_->setEnabled(!model_.host().isEmpty() && !model_.isTesting());
    refreshing_ = false;
}

SettingsView::SettingsView(AppSettings& defaults, ThemeController& theme, WorkNotificationService& notifications,
                           PreferencesViewModel& comfyUI, QWidget* parent, const LocalGenerationSection& local)
    : QTabWidget(parent), defaults_(defaults), comfyUI_(comfyUI) {
    setObjectName("settingsTabs");
    setDocumentMode(true);
    // Whole labels with small icons: the four tabs fit the pane's width.
    setIconSize(QSize(16, 16));
    setElideMode(Qt::ElideNone);
    setUsesScrollButtons(false);
    const QPalette p = palette();
    // Pages are added in the order of allPreferencesTabs, so a tab's index is its position in that
    // list. selectStored() uses the enum value as the index, so the list and the enum must keep
    // the same order. A new tab needs a case here, or its pane stays null.
    for (PreferencesTab tab : allPreferencesTabs) {
        QWidget* pane = nullptr;
        switch (tab) {
        case PreferencesTab::general: pane = new GeneralSettingsPane(defaults, notifications, this); break;
        case PreferencesTab::appearance: pane = new AppearanceSettingsPane(theme, this); break;
        case PreferencesTab::generation: pane = new GenerationSettingsPane(defaults, this, local); break;
        case PreferencesTab::comfyUI: pane = new ComfyUISettingsPane(comfyUI, this); break;
        }
        addTab(pane, iconOfTab(tab, p), label(tab));
    }
    // Runs before currentChanged is connected. Adding the first tab already makes it current, and
    // with the connection in place that would overwrite the stored choice before it was read.
    selectStored();
    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        // Skips selections made by selectStored(), which come from the setting and need not be
        // written back, and index -1, which Qt reports when no tab is current and which must not
        // index the list.
        if (selecting_ || index < 0) return;
        defaults_.setString(QString::fromLatin1(selectedTabKey), rawValue(allPreferencesTabs[std::size_t(index)]));
    });
    connect(&defaults_, &AppSettings::changed, this, [this](const QString& key) {
        // Follows a tab chosen elsewhere through the settings while this view exists; other keys
        // are ignored.
        if (key == QLatin1String(selectedTabKey)) selectStored();
    });
    connect(&theme, &ThemeController::lookChanged, this, &SettingsView::updateIcons);
}

void SettingsView::updateIcons() {
    // Relies on tab i belonging to entry i of allPreferencesTabs, so tabs must not be moved or
    // inserted without changing that list.
    for (int i = 0; i < count(); ++i) setTabIcon(i, iconOfTab(allPreferencesTabs[std::size_t(i)], palette()));
}

void SettingsView::changeEvent(QEvent* event) {
    QTabWidget::changeEvent(event);
    // The symbols are drawn in the palette's text colour: a new look draws them again.
    if (event->type() == QEvent::PaletteChange) updateIcons();
}

void SettingsView::selectStored() {
    // setCurrentIndex() sends currentChanged before it returns, so raising the flag just around
    // the call is enough to cover it.
    selecting_ = true;
    setCurrentIndex(static_cast<int>(storedPreferencesTab(defaults_)));
    selecting_ = false;
}

void SettingsView::appeared() { comfyUI_.load(); }

void SettingsView::showEvent(QShowEvent* event) {
    QTabWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They are left out so that the model is loaded when the view is opened and not
    // again each time the window comes back.
    if (!event->spontaneous()) appeared();
}

void SettingsView::hideEvent(QHideEvent* event) {
    QTabWidget::hideEvent(event);
    // Minimising the window does not commit half-typed input; hiding the view from within the
    // application does.
    if (!event->spontaneous()) disappeared();
}

// Commits host and port edits that were typed but not confirmed with Return.
void SettingsView::disappeared() { comfyUI_.commit(); }

}  // namespace vardel

#include "moc_settings_window.cpp"
