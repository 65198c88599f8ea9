#pragma once

// One line of text made of runs in different fonts (a message with a bold name after it), cut in
// its middle with "…" when it does not fit, at character boundaries (never inside an emoji
// sequence or between a letter and its combining marks).

#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace vardel {

struct TextRun {
    QString text;
    QFont font;
    friend bool operator==(const TextRun& a, const TextRun& b) { return a.text == b.text && a.font == b.font; }
};

qreal runsWidth(const std::vector<TextRun>& runs);
// The runs as they fit in width: unchanged when they fit, else the first and last characters with
// "…" between them (in the font of the run it stands in).
std::vector<TextRun> elideRunsInMiddle(const std::vector<TextRun>& runs, qreal width);
QString runsText(const std::vector<TextRun>& runs);

// A one-line label of runs, cut in the middle to its width.
class RunsLabel : public QWidget {
    Q_OBJECT
public:
    explicit RunsLabel(std::vector<TextRun> runs = {}, QWidget* parent = nullptr);
    void setRuns(std::vector<TextRun> runs);
    const std::vector<TextRun>& runs() const { return runs_; }
    // What it shows at its current width.
    std::vector<TextRun> shownRuns() const { return elideRunsInMiddle(runs_, width()); }
    void setColor(QColor color);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<TextRun> runs_;
    std::optional<QColor> color_;
};

}  // namespace vardel
