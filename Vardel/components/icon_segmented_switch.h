#pragma once

// A switch between a few options drawn as joined segments with symbols, optionally with their
// titles beside them. The selection is the caller's: choosing a segment reports the option and
// changes nothing by itself; the switch shows whatever selection it is given next. Each segment is
// named by its option's title for assistive technology and in its tool tip, also when it shows
// only its symbol.

#include <QVariant>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QHBoxLayout;

namespace vardel {

struct SwitchOption {
    QString title;
    std::string symbol;
    QVariant value;
};

class IconSegmentedSwitch : public QWidget {
    Q_OBJECT
public:
    IconSegmentedSwitch(QString label, std::vector<SwitchOption> options, QVariant selection, bool showsTitles,
                        QWidget* parent = nullptr);

    // Updates the switch. The segments are made anew when the number of options changes; titles,
    // symbols and the selection are updated in place.
    void setOptions(std::vector<SwitchOption> options);
    void setSelection(const QVariant& selection);
    void setShowsTitles(bool shows);

    const QVariant& selection() const { return selection_; }
    bool showsTitles() const { return showsTitles_; }
    std::optional<int> selectedIndex() const;
    const std::vector<QAbstractButton*>& segments() const { return segments_; }
    // How often the segments were made anew.
    int rebuilds() const { return rebuilds_; }

Q_SIGNALS:
    // The user chose this option; the switch shows the caller's selection until it is given a new one.
    void selected(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void refresh();

    std::vector<SwitchOption> options_;
    QVariant selection_;
    bool showsTitles_;
    std::vector<QAbstractButton*> segments_;
    QHBoxLayout* row_;
    int rebuilds_ = 0;
};

}  // namespace vardel
