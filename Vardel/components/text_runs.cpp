#include "Vardel/components/text_runs.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <optional>

namespace vardel {

namespace {

const QString kEllipsis(QChar(0x2026));

// Every character boundary of the joined text, with the run each character belongs to.
struct Boundaries {
    QString text;
    std::vector<qsizetype> positions;  // boundaries, 0 and text.size() included
    std::vector<int> runOfPosition;    // the run of the character starting at positions[i]
    std::vector<qsizetype> runStarts;
};

Boundaries boundariesOf(const std::vector<TextRun>& runs) {
    Boundaries b;
    for (const TextRun& run : runs) {
        b.runStarts.push_back(b.text.size());
        b.text += run.text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, b.text);
    b.positions.push_back(0);
    while (finder.toNextBoundary() != -1) b.positions.push_back(finder.position());
    if (b.positions.back() != b.text.size()) b.positions.push_back(b.text.size());
    for (std::size_t i = 0; i + 1 < b.positions.size(); ++i) {
        int run = 0;
        for (std::size_t r = 0; r < b.runStarts.size(); ++r)
            if (b.positions[i] >= b.runStarts[r]) run = static_cast<int>(r);
        b.runOfPosition.push_back(run);
    }
    return b;
}

// The runs of text[from, to) with their fonts.
void appendRange(std::vector<TextRun>& out, const Boundaries& b, const std::vector<TextRun>& runs, qsizetype from,
                 qsizetype to) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const qsizetype start = b.runStarts[r], end = start + runs[r].text.size();
        const qsizetype lo = std::max(start, from), hi = std::min(end, to);
        if (lo >= hi) continue;
        const QString piece = b.text.mid(lo, hi - lo);
        if (!out.empty() && out.back().font == runs[r].font) out.back().text += piece;
        else out.push_back(TextRun{piece, runs[r].font});
    }
}

}  // namespace

qreal runsWidth(const std::vector<TextRun>& runs) {
    qreal width = 0;
    for (const TextRun& run : runs) width += QFontMetricsF(run.font).horizontalAdvance(run.text);
    return width;
}

QString runsText(const std::vector<TextRun>& runs) {
    QString text;
    for (const TextRun& run : runs) text += run.text;
    return text;
}

std::vector<TextRun> elideRunsInMiddle(const std::vector<TextRun>& runs, qreal width) {
    if (runs.empty() || runsWidth(runs) <= width) return runs;
    const Boundaries b = boundariesOf(runs);
    const int characters = static_cast<int>(b.positions.size()) - 1;
    const auto build = [&](int kept) {
        const int head = (kept + 1) / 2, tail = kept / 2;
        std::vector<TextRun> out;
        appendRange(out, b, runs, 0, b.positions[static_cast<std::size_t>(head)]);
        const int ellipsisRun = b.runOfPosition[static_cast<std::size_t>(std::min(head, characters - 1))];
        const QFont& font = runs[static_cast<std::size_t>(ellipsisRun)].font;
        if (!out.empty() && out.back().font == font) out.back().text += kEllipsis;
        else out.push_back(TextRun{kEllipsis, font});
        appendRange(out, b, runs, b.positions[static_cast<std::size_t>(characters - tail)], b.text.size());
        return out;
    };
    // The most characters that fit, found by halving.
    int lo = 0, hi = characters - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (runsWidth(build(mid)) <= width) lo = mid;
        else hi = mid - 1;
    }
    return build(lo);
}

RunsLabel::RunsLabel(std::vector<TextRun> runs, QWidget* parent) : QWidget(parent), runs_(std::move(runs)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(runsText(runs_));
}

void RunsLabel::setRuns(std::vector<TextRun> runs) {
    runs_ = std::move(runs);
    setAccessibleName(runsText(runs_));
    updateGeometry();
    update();
}

void RunsLabel::setColor(QColor color) {
    color_ = color;
    update();
}

QSize RunsLabel::sizeHint() const {
    qreal height = QFontMetricsF(font()).height();
    for (const TextRun& run : runs_) height = std::max(height, QFontMetricsF(run.font).height());
    return QSize(static_cast<int>(std::ceil(runsWidth(runs_))) + 1, static_cast<int>(std::ceil(height)));
}

QSize RunsLabel::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return QSize(std::min(hint.width(), 40), hint.height());
}

void RunsLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(color_.value_or(palette().color(QPalette::WindowText)));
    const std::vector<TextRun> shown = shownRuns();
    qreal ascent = 0;
    for (const TextRun& run : shown) ascent = std::max(ascent, QFontMetricsF(run.font).ascent());
    const qreal baseline = (height() - sizeHint().height()) / 2.0 + ascent;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    qreal x = rtl ? width() : 0;
    for (const TextRun& run : shown) {
        p.setFont(run.font);
        const qreal w = QFontMetricsF(run.font).horizontalAdvance(run.text);
        if (rtl) x -= w;
        p.drawText(QPointF(x, baseline), run.text);
        if (!rtl) x += w;
    }
}

}  // namespace vardel

#include "moc_text_runs.cpp"
