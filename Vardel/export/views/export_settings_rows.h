#pragma once

// The two small pieces the export settings are made of: a row (a one-line title, a control at its
// trailing edge, an optional note below) and a group (a rounded panel of rows with hairline dividers
// between the rows that are shown, inset to line up with the rows' text).

#include <QWidget>

#include <vector>

class QLabel;
class QVBoxLayout;

namespace vardel {

class ExportSettingsRow : public QWidget {
    Q_OBJECT
public:
    ExportSettingsRow(const QString& title, QWidget* control, QWidget* parent = nullptr);
    void setNote(const QString& note);  // empty for none
    QLabel* titleLabel() const { return title_; }
    QLabel* noteLabel() const { return note_; }
    QWidget* control() const { return control_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideTitle();
    QString fullTitle_;
    QLabel* title_;
    QLabel* note_;
    QWidget* control_;
};

class ExportSettingsGroup : public QWidget {
    Q_OBJECT
public:
    explicit ExportSettingsGroup(QWidget* parent = nullptr);
    void addRow(QWidget* row);
    // Shows a divider before every shown row but the first shown one.
    void updateDividers();
    int visibleDividerCount() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* layout_;
    std::vector<QWidget*> rows_;
    std::vector<QWidget*> dividers_;
};

}  // namespace vardel
