/*
 * Provides the rows of the settings form and the rounded boxes that hold them. A row puts a title
 * that shortens to fit beside its control, with a note below that takes up space only when it has
 * text. A group puts a thin line before each row it is given and shows it only between visible
 * rows; whoever shows or hides a row must call updateDividers() afterwards.
 */
#include "Vardel/export/views/export_settings_rows.h"

#include "Vardel/components/appearance.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vardel {

ExportSettingsRow::ExportSettingsRow(const QString& title, QWidget* control, QWidget* parent)
    : QWidget(parent), fullTitle_(title), title_(new QLabel(title)), note_(new QLabel), control_(control) {
    // ExportSettingsForm::row() searches by this property, because the label's text may be an
    // elided one.
    setProperty("title", title);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 4, 12, 4);
    outer->setSpacing(0);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    title_->setTextFormat(Qt::PlainText);
    title_->setMinimumWidth(40);
    // Lets the layout shrink the title below the width of its text, down to the minimum of 40 set
    // above.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(title_, 1);
    line->addSpacing(8);
    line->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    auto* lineHolder = new QWidget;
    lineHolder->setLayout(line);
    line->setContentsMargins(0, 0, 0, 0);
    lineHolder->setMinimumHeight(32);
    outer->addWidget(lineHolder);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->setContentsMargins(0, 0, 0, 4);
    QFont small = note_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    note_->setFont(small);
    note_->setForegroundRole(QPalette::PlaceholderText);
    note_->hide();
    outer->addWidget(note_);
}

void ExportSettingsRow::setNote(const QString& note) {
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
}

void ExportSettingsRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideTitle();
}

void ExportSettingsRow::elideTitle() {
    // Elides from the full title each time, so the text comes back when the row widens.
    title_->setText(QFontMetrics(title_->font()).elidedText(fullTitle_, Qt::ElideRight, std::max(title_->width(), 10)));
    title_->setToolTip(title_->text() == fullTitle_ ? QString() : fullTitle_);
}

ExportSettingsGroup::ExportSettingsGroup(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void ExportSettingsGroup::addRow(QWidget* row) {
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("exportDivider"));
    auto* holder = new QWidget;
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(12, 0, 0, 0);
    h->addWidget(divider);
    holder->setFixedHeight(1);
    layout_->addWidget(holder);
    layout_->addWidget(row);
    rows_.push_back(row);
    dividers_.push_back(holder);
    updateDividers();
}

void ExportSettingsGroup::updateDividers() {
    bool anyBefore = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // isHidden() reports a row hidden by a call; isVisible() would be false for all rows as
        // long as the window is not shown.
        const bool shown = !rows_[i]->isHidden();
        // With three rows shown, hidden and shown, only the third gets a line.
        dividers_[i]->setVisible(shown && anyBefore);
        anyBefore = anyBefore || shown;
    }
    const QColor line = systemColors(palette()).separator;
    for (auto* d : dividers_) {
        auto* inner = d->findChild<QWidget*>(QStringLiteral("exportDivider"));
        QPalette p = inner->palette();
        p.setColor(QPalette::Window, line);
        inner->setPalette(p);
        inner->setAutoFillBackground(true);
    }
}

int ExportSettingsGroup::visibleDividerCount() const {
    int n = 0;
    for (auto* d : dividers_) n += d->isHidden() ? 0 : 1;
    return n;
}

void ExportSettingsGroup::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // This recolours the dividers' palettes, not the group's, so it does not trigger itself again.
    if (event->type() == QEvent::PaletteChange) updateDividers();
}

void ExportSettingsGroup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, systemColors(palette()).quaternaryFill);
}

}  // namespace vardel

#include "moc_export_settings_rows.cpp"
