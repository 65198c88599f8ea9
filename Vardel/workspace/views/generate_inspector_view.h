#pragma once

// The inspector of the Generate section: a row of two tabs, Form (the generation panel, made by
// the window's part for it; a plain placeholder without one) and Details, the read-only prompt,
// settings and files of whatever the canvas shows, in three sections whose open state is kept in
// the settings for every window. The chosen tab lives in the window's state.

#include "Vardel/workspace/job_details.h"

#include <QWidget>

#include <optional>

class QAbstractButton;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace vardel {

class AppSettings;
class CollapsibleSection;
class GenerateJobActions;
class GenerationService;
class ProjectWindowState;
class ReadOnlyField;
class WorkspaceCanvasModel;

class GenerateDetailsPanel : public QWidget {
    Q_OBJECT
public:
    static inline const QString promptExpandedKey = QStringLiteral("generate.details.section.prompt.expanded");
    static inline const QString generationExpandedKey = QStringLiteral("generate.details.section.generation.expanded");
    static inline const QString filesExpandedKey = QStringLiteral("generate.details.section.files.expanded");

    GenerateDetailsPanel(WorkspaceCanvasModel& canvas, GenerationService& service, GenerateJobActions& actions,
                         AppSettings& settings, QWidget* parent = nullptr);

    // The details of what the canvas shows now; none for the placeholder or a row that is gone.
    std::optional<GenerateJobDetails> currentDetails() const;
    const std::optional<GenerateJobDetails>& shownDetails() const { return shown_; }
    void refresh();

    // The titles of the fields of each section, in order (for the tests and accessibility).
    std::vector<std::pair<QString, std::vector<QString>>> sectionFields() const;
    ReadOnlyField* field(const QString& section, const QString& title) const;
    CollapsibleSection* section(const QString& title) const;
    QWidget* emptyState() const { return empty_; }
    // Puts text on the clipboard (the application's clipboard when empty).
    std::function<void(const QString&)> copyText;

private:
    void rebuild();
    bool copy(const QString& text);

    WorkspaceCanvasModel& canvas_;
    GenerationService& service_;
    GenerateJobActions& actions_;
    AppSettings& settings_;
    std::optional<GenerateJobDetails> shown_;
    bool built_ = false;
    QStackedWidget* pages_;
    QWidget* empty_;
    QWidget* detailsPage_;
    QVBoxLayout* sections_;
    std::vector<CollapsibleSection*> sectionWidgets_;
};

class GenerateInspectorView : public QWidget {
    Q_OBJECT
public:
    GenerateInspectorView(ProjectWindowState& state, WorkspaceCanvasModel& canvas, GenerationService& service,
                          GenerateJobActions& actions, QWidget* form, QWidget* parent = nullptr);

    void refresh();
    QAbstractButton* formTab() const { return formTab_; }
    QAbstractButton* detailsTab() const { return detailsTab_; }
    QStackedWidget* pages() const { return pages_; }
    QWidget* form() const { return form_; }
    GenerateDetailsPanel* details() const { return details_; }

private:
    ProjectWindowState& state_;
    QAbstractButton* formTab_;
    QAbstractButton* detailsTab_;
    QStackedWidget* pages_;
    QWidget* form_;
    GenerateDetailsPanel* details_;
};

}  // namespace vardel
