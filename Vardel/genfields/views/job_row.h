#pragma once

// The row of one generation job in the panel's list of jobs: the prompt, where the output goes,
// and one status line (queued with an estimate, loading its model, step n of m with time left,
// completed, failed), with an optional button that removes the row.

#include "Vardel/generation/generation_job.h"
#include "Vardel/genfields/job_row_status.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;

namespace vardel {

class SymbolButton;
class SymbolView;

class JobRowView : public QWidget {
    Q_OBJECT
public:
    // hasLoadedModel: reads the stored flag that a local worker has loaded a model once.
    JobRowView(GenerationJob job, std::optional<QString> destination, bool removable,
               std::function<bool()> hasLoadedModel = {}, QWidget* parent = nullptr);

    void setJob(GenerationJob job);
    const GenerationJob& job() const { return job_; }
    const JobStatusLine& statusLine() const { return line_; }

    QLabel* promptLabel() const { return prompt_; }
    QLabel* destinationLabel() const { return destination_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* hintLabel() const { return hint_; }
    QProgressBar* progressBar() const { return progress_; }
    QWidget* spinner() const { return spinner_; }
    QLabel* statusSymbol() const { return statusSymbol_; }
    SymbolButton* removeButton() const { return remove_; }

Q_SIGNALS:
    void removeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void elideTexts();

    GenerationJob job_;
    std::optional<QString> destinationText_;
    std::function<bool()> hasLoadedModel_;
    JobStatusLine line_;
    QLabel* prompt_;
    QWidget* destinationRow_;
    QLabel* destination_;
    QLabel* statusSymbol_;
    QWidget* spinner_;
    QProgressBar* progress_;
    QLabel* status_;
    QLabel* hint_;
    SymbolButton* remove_ = nullptr;
};

}  // namespace vardel
