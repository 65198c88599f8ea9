/*
 * Turns a store's answers about one model id into widgets. Both views take the same path: a store
 * signal calls refresh, lookUp and listingRefusal collect the state, the conversion error and the
 * refusal, a function from local_model_status.h makes a record of them, and the view shows what
 * the record says. The icon paints its record in paintEvent, while the row throws its child
 * widgets away and builds new ones. Clicks go back out through the callbacks in actions_, so
 * neither view changes the store itself. Choices about wording, tone or which action is offered
 * belong in the record functions, not here.
 */
#include "Vardel/localform/views/local_model_status_views.h"

#include "Vardel/components/hint_icon.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/localform/local_model_store_reading.h"
#include "Vardel/localform/views/tinted_labels.h"

#include <QEvent>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// tone. The return after it serves a value outside the four cases, which shows as secondary.
SymbolTint tintOf(LocalModelStatusTone tone) {
    switch (tone) {
    case LocalModelStatusTone::secondary: return SymbolTint::secondary;
    case LocalModelStatusTone::tertiary: return SymbolTint::tertiary;
    case LocalModelStatusTone::red: return SymbolTint::red;
    case LocalModelStatusTone::green: return SymbolTint::green;
    }
    return SymbolTint::secondary;
}

// The palette is passed in at each paint, so the icon picks up new theme colours without storing
// any.
QColor colorOf(LocalModelStatusTone tone, const QPalette& palette) {
    return symbolTintColor(tintOf(tone), palette);
}

// Needs a store that is not null. An id the store does not know still gives a usable answer: an
// empty descriptor and the state "not installed". conversionError is overwritten on every call, so
// an error left from an earlier model cannot stay in it.
std::pair<LocalModelDescriptor, LocalModelState> lookUp(LocalModelStoreReading* store, const std::string& id,
                                                         std::optional<std::string>& conversionError) {
    LocalModelDescriptor model;
    if (auto d = store->descriptor(id)) model = *d;
    const auto states = store->states();
    const auto it = states.find(id);
    const auto errors = store->lastConversionError();
    const auto e = errors.find(id);
    conversionError = e == errors.end() ? std::nullopt : std::optional<std::string>(e->second);
    return {model, it == states.end() ? LocalModelState::notInstalled(0) : it->second};
}

// The text is copied into the result, because the map it was found in is gone when the function
// returns.
std::optional<std::string> listingRefusal(LocalModelStoreReading* store, const std::string& id) {
    const auto refusals = store->listingRefusals();
    const auto found = refusals.find(id);
    return found == refusals.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Wrapping is on by default, and callers that need a single line turn it off again. The colour
// goes through setLabelTint instead of a fixed palette, as the counterpart of the retintLabels
// call in changeEvent.
QLabel* caption(const QString& text, LocalModelStatusTone tone, QWidget* parent, TextStyle style = TextStyle::caption) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(style));
    setLabelTint(label, tintOf(tone));
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Icon.

LocalModelStatusIconView::LocalModelStatusIconView(LocalModelStoreReading* store, std::string modelID,
                                                   LocalModelStatusActions actions, QWidget* parent)
    : QAbstractButton(parent), store_(store), modelID_(std::move(modelID)), actions_(std::move(actions)) {
    setCursor(Qt::PointingHandCursor);
    // The icon can be reached with the Tab key but does not take the focus when it is clicked.
    setFocusPolicy(Qt::TabFocus);
    // The record is made from the state and the conversion error together, so a change of either
    // one has to rebuild it.
    connect(store, &LocalModelStoreReading::statesChanged, this, &LocalModelStatusIconView::refresh);
    connect(store, &LocalModelStoreReading::lastConversionErrorChanged, this, &LocalModelStatusIconView::refresh);
    // Connected once for the life of the view, while each refresh replaces record_. The handler
    // therefore looks the action up at the click. An action without a callback does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (record_.action == LocalModelStatusAction::download && actions_.onDownload) actions_.onDownload();
        if (record_.action == LocalModelStatusAction::cancel && actions_.onCancel) actions_.onCancel();
        if (record_.action == LocalModelStatusAction::downloadLatest && actions_.onDownloadLatest)
            actions_.onDownloadLatest();
    });
    refresh();
}

// The store's signals are not tied to one model, so a new id needs no new connections, only a
// fresh record.
void LocalModelStatusIconView::setModelID(std::string modelID) {
    modelID_ = std::move(modelID);
    refresh();
}

// Once the store is gone this returns early, and the last record stays on display.
void LocalModelStatusIconView::refresh() {
    if (!store_) return;
    std::optional<std::string> error;
    const auto [model, state] = lookUp(store_, modelID_, error);
    record_ = localModelStatusIcon(model, state, error, listingRefusal(store_, modelID_));
    setVisible(record_.isVisible());
    setToolTip(QString::fromStdString(record_.help));
    setAccessibleName(QString::fromStdString(record_.accessibilityLabel));
    // Disabled only when the record is both hidden and without an action. A visible icon that only
    // informs stays enabled, and its click matches none of the cases above.
    setEnabled(record_.action != LocalModelStatusAction::none || record_.isVisible());
    update();
}

// A symbol wins over a ring, and a record with neither leaves the widget blank.
void LocalModelStatusIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted size of 20 by 20 this leaves a box of 16 by 16. The ring goes in by one more
    // pixel, so that its 2.5 pixel pen, which reaches 1.25 to each side of the line, stays inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    const QColor color = colorOf(record_.tone, palette());
    if (record_.symbol) {
        SymbolIcons::paint(painter, box, *record_.symbol, color);
        return;
    }
    if (!record_.ring) return;
    QPen track(palette().color(QPalette::Mid), 2.5);
    painter.setPen(track);
    painter.drawEllipse(box.adjusted(1, 1, -1, -1));
    QPen arc(palette().color(QPalette::Highlight), 2.5);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    if (record_.ring->indeterminate) {
        // Qt counts arc angles in sixteenths of a degree, from three o'clock and counterclockwise.
        // 90 * 16 is therefore the top, and the negative span runs clockwise: a fixed quarter of
        // the ring.
        painter.drawArc(box.adjusted(1, 1, -1, -1), 90 * 16, -90 * 16);
        return;
    }
    // The casts come before the division, since dividing the integers would give 0 until the end.
    // With a value of 1 and a total of 4 the fraction is 0.25 and the span is -1440, a quarter
    // turn clockwise. The clamp stops a count above the total at one full turn.
    const double fraction = std::clamp(double(record_.ring->value) / double(record_.ring->total), 0.0, 1.0);
    painter.drawArc(box.adjusted(1, 1, -1, -1), 90 * 16, -int(std::lround(fraction * 360 * 16)));
}

// Row.

LocalModelStatusRowView::LocalModelStatusRowView(LocalModelStoreReading* store, std::string modelID, bool actionsBeside,
                                                 LocalModelStatusActions actions, QWidget* parent)
    : QWidget(parent), store_(store), modelID_(std::move(modelID)), actionsBeside_(actionsBeside),
      actions_(std::move(actions)), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(4);
    connect(store, &LocalModelStoreReading::statesChanged, this, &LocalModelStatusRowView::refresh);
    connect(store, &LocalModelStoreReading::lastConversionErrorChanged, this, &LocalModelStatusRowView::refresh);
    refresh();
}

// A theme change does not rebuild the row, so the labels already in it are coloured again in
// place.
void LocalModelStatusRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (changesLook(event)) retintLabels(this);
}

// Samples timed by two different clocks cannot be compared, so the old ones are dropped. Clearing
// wasDownloading_ makes the refresh below take a first sample even if the byte count has not
// moved. An empty function brings back the current time.
void LocalModelStatusRowView::setClock(std::function<QDateTime()> now) {
    now_ = std::move(now);
    rate_ = {};
    wasDownloading_ = false;
    refresh();
}

// Builds the whole row anew from the record, from top to bottom: label line, reason, progress bar,
// details with the button, warning. Nothing may keep a pointer to one of these widgets across a
// refresh.
void LocalModelStatusRowView::refresh() {
    if (!store_) return;
    std::optional<std::string> error;
    const auto [model, state] = lookUp(store_, modelID_, error);
    record_ = localModelStatusRow(model, state, error, actionsBeside_, listingRefusal(store_, modelID_));

    // The rate samples live while the row shows a download, and start again after it.
    if (record_.downloadDetail) {
        // The store also signals when this model has not moved, so a sample is taken only for the
        // first look at a download or a new byte count. Counts of 100, 100 and 250 in three
        // refreshes give two samples.
        if (!wasDownloading_ || record_.completed != lastCompleted_) rate_.record(record_.completed, now_ ? now_() : QDateTime::currentDateTimeUtc());
        lastCompleted_ = record_.completed;
    } else {
        rate_ = {};
        lastCompleted_ = -1;
    }
    wasDownloading_ = record_.downloadDetail;

    // takeAt hands over the layout item but not the widget, so each is disposed of separately. The
    // widget is hidden and detached at once but deleted later, because a refresh can be set off by
    // a click on a button in this very row, which is still sending its signal.
    while (auto* item = column_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    // Takes the action as an argument instead of reading record_, so a button keeps the action it
    // was built with.
    const auto perform = [this](LocalModelStatusAction a) {
        if (a == LocalModelStatusAction::download && actions_.onDownload) actions_.onDownload();
        if (a == LocalModelStatusAction::cancel && actions_.onCancel) actions_.onCancel();
        if (a == LocalModelStatusAction::downloadLatest && actions_.onDownloadLatest) actions_.onDownloadLatest();
    };
    // Built before it is known whether anything goes in it. An unused line is deleted and never
    // reaches the column, where it would leave an empty gap.
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    bool lineUsed = false;
    if (record_.label) {
        if (record_.symbol) row->addWidget(new SymbolView(*record_.symbol, tintOf(record_.tone), 14, line));
        auto* label = caption(QString::fromStdString(*record_.label), record_.tone, line);
        label->setObjectName("statusLabel");
        // A long label takes the row's width; a short one leaves room for its hint.
        row->addWidget(label, record_.errorHint ? 0 : 1);
        lineUsed = true;
    }
    if (record_.errorHint) {
        row->addWidget(new HintIcon(QString::fromStdString(*record_.errorHint), HintIcon::Kind::error, line));
        lineUsed = true;
    }
    // A label without a hint already takes the spare width. In the other cases the stretch takes
    // it, which keeps the hint right after the label, or at the left when it stands alone.
    if (!record_.label || record_.errorHint) row->addStretch(1);
    if (lineUsed) column_->addWidget(line);
    else delete line;
    if (record_.reason) {
        auto* reason = caption(QString::fromStdString(*record_.reason), LocalModelStatusTone::secondary, this,
                               TextStyle::caption2);
        reason->setObjectName("statusReason");
        // Lets the user select the reason with the mouse and copy it.
        reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column_->addWidget(reason);
    }

    if (record_.progress) {
        auto* bar = new QProgressBar(this);
        bar->setObjectName("statusProgress");
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        if (record_.progress->indeterminate) {
            // An empty range is how Qt is told to show a busy bar without a percentage.
            bar->setRange(0, 0);
        } else {
            // Scaled to stay inside an int for counts in gigabytes.
            bar->setRange(0, 1000);
            // 3 GB of 4 GB gives 750. The conversion to int cuts off the fraction, so a download
            // just short of its total stays at 999, and the clamp holds a count above the total at
            // 1000.
            bar->setValue(int(std::clamp(double(record_.progress->value) / double(record_.progress->total), 0.0, 1.0) * 1000));
        }
        column_->addWidget(bar);
    }
    auto* under = new QWidget(this);
    auto* underRow = new QHBoxLayout(under);
    underRow->setContentsMargins(0, 0, 0, 0);
    bool underUsed = false;
    // The byte counts of a running download take the place of the record's plain detail text, so
    // the two never show together.
    if (record_.downloadDetail) {
        auto* detail = new QWidget(under);
        auto* lines = new QVBoxLayout(detail);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        auto* first = caption(QString::fromStdString(downloadDetailText(record_.completed, record_.total)),
                              LocalModelStatusTone::secondary, detail, TextStyle::caption2);
        first->setObjectName("downloadDetail");
        first->setWordWrap(false);
        lines->addWidget(first);
        // The second line exists only when the estimator has a text to give, so the block can be
        // one or two lines high. The top alignment keeps the button level with the first line
        // either way.
        if (auto text = rate_.timeLeftText(record_.completed, record_.total)) {
            auto* second = caption(QString::fromStdString(*text), LocalModelStatusTone::secondary, detail, TextStyle::caption2);
            second->setObjectName("downloadRate");
            second->setWordWrap(false);
            lines->addWidget(second);
        }
        underRow->addWidget(detail, 0, Qt::AlignTop);
        underUsed = true;
    } else if (record_.detail) {
        auto* detail = caption(QString::fromStdString(*record_.detail), LocalModelStatusTone::secondary, under,
                               TextStyle::caption2);
        detail->setObjectName("statusDetail");
        underRow->addWidget(detail);
        underUsed = true;
    }
    underRow->addStretch(1);
    if (record_.buttonTitle) {
        auto* button = new QPushButton(QString::fromStdString(*record_.buttonTitle), under);
        button->setObjectName("statusButton");
        if (record_.buttonHelp) button->setToolTip(QString::fromStdString(*record_.buttonHelp));
        const auto action = record_.buttonAction;
        connect(button, &QPushButton::clicked, this, [perform, action] { perform(action); });
        // The stretch is already in the layout here. During a download the button is added after
        // it and sits at the right edge; otherwise it is inserted at index 0, to the left of the
        // detail text.
        if (record_.downloadDetail) {
            underRow->addWidget(button, 0, Qt::AlignTop);
        } else {
            underRow->insertWidget(0, button);
        }
        underUsed = true;
    }
    if (underUsed) column_->addWidget(under);
    else delete under;
    if (record_.warningLine) {
        auto* warning = new QWidget(this);
        auto* warningRow = new QHBoxLayout(warning);
        warningRow->setContentsMargins(0, 0, 0, 0);
        warningRow->setSpacing(4);
        // The hint's icon follows the tone of its line: an error icon beside red text, an
        // information icon beside any other.
        const bool red = record_.warningTone == LocalModelStatusTone::red;
        auto* line = caption(QString::fromStdString(*record_.warningLine), record_.warningTone, warning);
        // A wrapped label beside a stretch takes its narrowest width: a short line keeps to one row.
        line->setMinimumWidth(std::min(line->fontMetrics().horizontalAdvance(line->text()) + 2, 360));
        warningRow->addWidget(line);
        if (record_.warningHint)
            warningRow->addWidget(new HintIcon(QString::fromStdString(*record_.warningHint),
                                               red ? HintIcon::Kind::error : HintIcon::Kind::info, warning));
        warningRow->addStretch(1);
        column_->addWidget(warning);
    }
}

}  // namespace vardel

#include "moc_local_model_status_views.cpp"
