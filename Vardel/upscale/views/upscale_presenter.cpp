/*
 * Turns the model's request into a window-modal sheet: a new request opens one, an emptied request
 * closes it, and a sheet that finishes empties the request.
 */
#include "Vardel/upscale/views/upscale_presenter.h"

#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/upscale_model.h"
#include "Vardel/upscale/views/upscale_sheet.h"

#include <QWidget>

namespace vardel {

UpscalePresenter::UpscalePresenter(UpscaleModel& model, QWidget* window)
    : QObject(window), model_(model), window_(window) {
    connect(&model_, &UpscaleModel::requestChanged, this, &UpscalePresenter::requestChanged);
}

void UpscalePresenter::requestChanged() {
    const auto& request = model_.request();
    if (!request) {
        if (sheet_) sheet_->close();
        return;
    }
    // A request that arrives while a sheet is up opens no second one.
    if (sheet_ || !model_.service()) return;
    QPointer<UpscaleModel> model(&model_);
    // The start callback keeps its own copy of the request and a guarded pointer, so it answers
    // false once the model is gone.
    auto sheetModel = std::make_unique<UpscaleSheetModel>(
        *request, *model_.service(),
        [model, request = *request](LocalUpscaleSize size, double softness) {
            return model && model->startUpscale(request, size, softness);
        },
        [] {});
    sheet_ = new UpscaleSheet(std::move(sheetModel), window_);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowModality(Qt::WindowModal);
    // finished follows both accepting and rejecting, so the request is emptied either way.
    connect(sheet_, &QDialog::finished, this, [model] {
        if (model) model->clearRequest();
    });
    sheet_->open();
}

}  // namespace vardel

#include "moc_upscale_presenter.cpp"
