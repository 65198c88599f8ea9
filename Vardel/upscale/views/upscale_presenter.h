#pragma once

// Shows the upscale sheet over a project window whenever the window's UpscaleModel publishes a
// request, and empties the request when the sheet closes in any way.

#include "Vardel/upscale/views/upscale_sheet.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace vardel {

class UpscaleModel;

class UpscalePresenter : public QObject {
    Q_OBJECT
public:
    UpscalePresenter(UpscaleModel& model, QWidget* window);

    UpscaleSheet* sheet() const { return sheet_; }

private:
    void requestChanged();

    UpscaleModel& model_;
    QPointer<QWidget> window_;
    QPointer<UpscaleSheet> sheet_;
};

}  // namespace vardel
