#pragma once

// The two ways a local model's install state shows: the status icon (one small symbol, a progress
// ring or nothing, with its help text) and the status row (a label or progress bar, byte counts,
// the rate and time left of a download, the buttons of the state). Both follow one model id in the
// store by themselves and render the records of local_model_status.h.

#include "Vardel/local/local_generation_timing.h"
#include "Vardel/localform/local_model_status.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vardel {

class LocalModelStoreReading;

struct LocalModelStatusActions {
    std::function<void()> onDownload;
    std::function<void()> onCancel;
    // The model's main branch instead of a pinned version the hub no longer has (asks first).
    std::function<void()> onDownloadLatest;
};

class LocalModelStatusIconView : public QAbstractButton {
    Q_OBJECT
public:
    LocalModelStatusIconView(LocalModelStoreReading* store, std::string modelID, LocalModelStatusActions actions,
                             QWidget* parent = nullptr);
    void setModelID(std::string modelID);
    const LocalModelStatusIconRecord& record() const { return record_; }
    void refresh();
    QSize sizeHint() const override { return {20, 20}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<LocalModelStoreReading> store_;
    std::string modelID_;
    LocalModelStatusActions actions_;
    LocalModelStatusIconRecord record_;
};

class LocalModelStatusRowView : public QWidget {
    Q_OBJECT
public:
    LocalModelStatusRowView(LocalModelStoreReading* store, std::string modelID, bool actionsBeside,
                            LocalModelStatusActions actions, QWidget* parent = nullptr);
    const LocalModelStatusRowRecord& record() const { return record_; }
    void refresh();
    // The rate samples of a running download (view state).
    const DownloadRateEstimator& rate() const { return rate_; }

protected:
    void changeEvent(QEvent* event) override;

public:
    // Where the samples take their time from; the current time unless replaced (tests).
    // Replacing it starts the samples again.
    void setClock(std::function<QDateTime()> now);

private:
    QPointer<LocalModelStoreReading> store_;
    std::string modelID_;
    bool actionsBeside_;
    LocalModelStatusActions actions_;
    LocalModelStatusRowRecord record_;
    DownloadRateEstimator rate_;
    std::function<QDateTime()> now_;
    bool wasDownloading_ = false;
    std::int64_t lastCompleted_ = -1;
    QVBoxLayout* column_;
};

}  // namespace vardel
