#pragma once

// The settings column of the export sheet: five groups of rows (format, aspect, size, metadata,
// names) over the sheet's model. Rows appear or vanish as the recipe changes; every control writes
// through the model at once, and refresh() shows the model again.

#include <QScrollArea>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace vardel {

class ExportSheetModel;
class ExportSettingsGroup;
class ExportSettingsRow;

class ExportSettingsForm : public QScrollArea {
    Q_OBJECT
public:
    explicit ExportSettingsForm(ExportSheetModel& model, QWidget* parent = nullptr);
    void refresh();

    // For tests: the row of a title (the first one of that title when two share it).
    ExportSettingsRow* row(const QString& title, int which = 0) const;
    ExportSettingsGroup* group(int index) const;

private:
    ExportSettingsRow* addRow(ExportSettingsGroup* group, const QString& title, QWidget* control);

    ExportSheetModel& model_;
    std::vector<ExportSettingsGroup*> groups_;
    std::vector<ExportSettingsRow*> rows_;
    QComboBox* format_;
    QSlider* quality_;
    QLabel* qualityText_;
    QComboBox* aspect_;
    QLineEdit* ratioWidth_;
    QLineEdit* ratioHeight_;
    QButtonGroup* fill_;
    QButtonGroup* padding_;
    QComboBox* size_;
    QLineEdit* longEdge_;
    QLineEdit* exactWidth_;
    QLineEdit* exactHeight_;
    QCheckBox* metadata_;
    QComboBox* naming_;
    QLineEdit* name_;
    ExportSettingsRow* qualityRow_;
    ExportSettingsRow* aspectRow_;
    ExportSettingsRow* ratioRow_;
    ExportSettingsRow* fillRow_;
    ExportSettingsRow* paddingRow_;
    ExportSettingsRow* longEdgeRow_;
    ExportSettingsRow* exactRow_;
    ExportSettingsRow* metadataRow_;
    ExportSettingsRow* nameRow_;
};

}  // namespace vardel
