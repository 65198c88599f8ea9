/*
 * Holds the choices made in the upscale sheet and derives its texts, buttons and enabled states
 * from them, without widgets. The getters compute their answer on each call from the request, the
 * chosen size and the service's install state, so a view only has to read them again after
 * changed(). Pressing a button starts or stops the download or passes size and softness to the
 * onUpscale callback. isQueued_ marks an upscale handed over while the model still has to be
 * downloaded: it locks the choices, and installStateChanged ends it by closing the sheet or
 * unlocking it.
 */
#include "Vardel/upscale/upscale_sheet_model.h"

#include "Vardel/support/byte_count_text.h"

#include <QLocale>

#include <algorithm>

namespace vardel {

namespace {

using State = LocalUpscaleService::InstallState;

QString pixels(int w, int h) { return QString::number(w) + QStringLiteral(" \u00d7 ") + QString::number(h); }

}  // namespace

UpscaleSheetModel::UpscaleSheetModel(UpscaleSheetRequest request, LocalUpscaleService& service, OnUpscale onUpscale,
                                     std::function<void()> onClose, QObject* parent)
    : QObject(parent), request_(std::move(request)), service_(service), onUpscale_(std::move(onUpscale)),
      onClose_(std::move(onClose)) {
    // Install state changes from the service are what release a queued sheet, besides refreshing
    // the notice and the progress.
    connect(&service_, &LocalUpscaleService::installStateChanged, this, &UpscaleSheetModel::installStateChanged);
}

QString UpscaleSheetModel::label(UpscaleSizeChoice choice) {
    switch (choice) {
    case UpscaleSizeChoice::doubleSize: return QStringLiteral("\u00d72");
    case UpscaleSizeChoice::tripleSize: return QStringLiteral("\u00d73");
    case UpscaleSizeChoice::quadrupleSize: return QStringLiteral("\u00d74");
    case UpscaleSizeChoice::custom: return QStringLiteral("Custom");
    }
    return {};
}

void UpscaleSheetModel::setChoice(UpscaleSizeChoice choice) {
    // Once queued, the size has already been given to onUpscale_, so a later change would show
    // something other than what will run. The other two setters refuse for the same reason.
    if (choice == choice_ || !isAvailable(choice) || isQueued_) return;
    choice_ = choice;
    emit changed();
}

// Takes any number, including one that is too small or too large. Validity is judged by
// canUpscale, so resultLine can show its hint while a value is still being typed.
void UpscaleSheetModel::setLongEdge(int pixels) {
    if (pixels == longEdge_ || isQueued_) return;
    longEdge_ = pixels;
    emit changed();
}

void UpscaleSheetModel::setDetail(double detail) {
    // Clamped before the comparison, so that 1.5 while the value is already 1.0 counts as no
    // change and sends no signal.
    detail = std::clamp(detail, 0.0, 1.0);
    if (detail == detail_ || isQueued_) return;
    detail_ = detail;
    emit changed();
}

// A factor is offered only if it suits every image of the request. Custom is always offered,
// because its long edge can still be adjusted; whether the current edge fits is left to
// canUpscale.
bool UpscaleSheetModel::isAvailable(UpscaleSizeChoice choice) const {
    if (choice == UpscaleSizeChoice::custom) return true;
    const int factor = choice == UpscaleSizeChoice::doubleSize ? 2 : choice == UpscaleSizeChoice::tripleSize ? 3 : 4;
    return request_.accepts(LocalUpscaleSize::factor(factor));
}

LocalUpscaleSize UpscaleSheetModel::selectedSize() const {
    switch (choice_) {
    case UpscaleSizeChoice::doubleSize: return LocalUpscaleSize::factor(2);
    case UpscaleSizeChoice::tripleSize: return LocalUpscaleSize::factor(3);
    case UpscaleSizeChoice::quadrupleSize: return LocalUpscaleSize::factor(4);
    case UpscaleSizeChoice::custom: break;
    }
    // Only custom gets here, since each factor has returned above.
    return LocalUpscaleSize::longEdge(longEdge_);
}

// Also false for a request without items, so the methods that check it first can count on at least
// one image.
bool UpscaleSheetModel::canUpscale() const { return request_.accepts(selectedSize()); }

namespace {
// One fraction digit; a picture too small for it to show anything but zero reads "<0.1".
QString megapixelText(double megapixels) {
    const QLocale locale;
    // An output of 200 × 200 is 0.04 megapixels, which one digit would round to 0.0, so it reads
    // "<0.1". The number goes through the locale here too, to get the same decimal separator as
    // the line below.
    if (megapixels < 0.05) return QStringLiteral("<") + locale.toString(0.1, 'f', 1);
    return locale.toString(megapixels, 'f', 1);
}
}  // namespace

// Gives one of three forms: a hint when the size does not fit, "before → after" with megapixels
// when all images share a size, or the largest output when they differ. The text comes in runs so
// that the output size can be styled apart from the words around it.
std::vector<UpscaleSheetModel::Run> UpscaleSheetModel::resultLine() const {
    const bool several = request_.items.size() >= 2;
    if (!canUpscale())
        return {{several ? QStringLiteral("Choose a size larger than every image, up to %1 px on the long edge").arg(4096)
                         : QStringLiteral("Choose a size larger than the image, up to %1 px on the long edge").arg(4096)}};
    const auto size = selectedSize();
    if (const auto common = request_.commonPixelSize()) {
        const auto [w, h] = size.outputSize(common->first, common->second);
        // The cast comes first, so the product is computed as a double and cannot overflow an int.
        // An output of 2000 × 1600 gives 3,200,000 / 1,000,000 = 3.2.
        const double megapixels = static_cast<double>(w) * h / 1'000'000.0;
        return {{pixels(common->first, common->second) + QStringLiteral(" \u2192 ")},
                {pixels(w, h), true, false},
                {QStringLiteral(" \u00b7 ") + megapixelText(megapixels) + QStringLiteral(" MP") +
                 (several ? QStringLiteral(" each") : QString())}};
    }
    std::pair<int, int> largest{0, 0};
    // Starting below zero lets the first item always set the result. The strict comparison below
    // then keeps the earlier of two outputs with equal area.
    std::int64_t area = -1;
    for (const auto& item : request_.items) {
        const auto out = size.outputSize(item.pixelWidth, item.pixelHeight);
        const auto a = std::int64_t{out.first} * out.second;
        if (a > area) {
            area = a;
            largest = out;
        }
    }
    return {{QStringLiteral("Up to ")},
            {pixels(largest.first, largest.second), true, false},
            {QStringLiteral(" \u00b7 each image by the same setting")}};
}

// Empty whenever resultLine shows its hint, as both depend on canUpscale: there is no file name to
// preview for a size that cannot run.
std::optional<std::pair<QString, QString>> UpscaleSheetModel::saveAs() const {
    if (!canUpscale()) return std::nullopt;
    return std::pair{request_.outputNamePreview(selectedSize()),
                     request_.items.size() == 1 ? QStringLiteral(" \u00b7 next to the original")
                                                : QStringLiteral(" \u00b7 next to each original")};
}

// A failed download counts as a model that is still required, and noticeFailure adds the reason.
// The switch has no default, so a compiler can warn when a new state is not handled.
UpscaleSheetModel::Notice UpscaleSheetModel::notice() const {
    switch (service_.installState().kind) {
    case State::Kind::ready: return Notice::none;
    case State::Kind::downloading: return Notice::downloading;
    case State::Kind::failed:
    case State::Kind::notInstalled: break;
    }
    return Notice::required;
}

QString UpscaleSheetModel::noticeTitle() const {
    const QString name = QString::fromStdString(service_.upscaler().displayName);
    if (notice() == Notice::downloading) return QStringLiteral("Downloading ") + name + QStringLiteral("\u2026");
    return QStringLiteral("Requires the ") + name + QStringLiteral(" model");
}

QString UpscaleSheetModel::noticeDetail() const {
    // Sizes the hub gives only when the download starts are not guessed.
    const std::int64_t total = service_.upscaler().totalBytes();
    // With no known total, the size and its trailing space both disappear and the text runs
    // "One-time download (…".
    const QString size = total > 0 ? QString::fromStdString(fileSizeText(total)) + QStringLiteral(" ") : QString();
    return QStringLiteral("One-time ") + size + QStringLiteral("download (") + QString::fromStdString(service_.upscaler().license.name) +
           QStringLiteral("). Runs offline afterwards.");
}

QString UpscaleSheetModel::noticeFailure() const {
    const auto& state = service_.installState();
    return state.kind == State::Kind::failed ? QString::fromStdString(state.message) : QString();
}

QString UpscaleSheetModel::progressText() const {
    const auto& state = service_.installState();
    return QString::fromStdString(fileSizeText(state.completedBytes)) + QStringLiteral(" of ") +
           QString::fromStdString(fileSizeText(state.totalBytes));
}

// Completed and total bytes as value and maximum. The maximum is at least 1, so an unknown total
// of 0 gives 0 of 1 and not a division by zero in a progress bar.
std::pair<double, double> UpscaleSheetModel::progress() const {
    const auto& state = service_.installState();
    return {static_cast<double>(state.completedBytes), static_cast<double>(std::max<std::int64_t>(state.totalBytes, 1))};
}

// The first text is for a sheet whose upscale is already handed over, the second for a download
// running without one from this sheet.
QString UpscaleSheetModel::waitingText() const {
    return isQueued_ ? QStringLiteral("Upscaling starts automatically when the download finishes. You can close this and "
                                      "keep working.")
                     : QStringLiteral("An upscale waits for the download to finish.");
}

std::optional<QString> UpscaleSheetModel::skippedText() const {
    if (request_.skippedCount < 1) return std::nullopt;
    return UpscaleSheetRequest::skippedText(request_.skippedCount);
}

std::optional<QString> UpscaleSheetModel::memoryNotice() const {
    if (auto text = service_.memoryNotice()) return QString::fromStdString(*text);
    return std::nullopt;
}

std::vector<UpscaleSheetModel::Button> UpscaleSheetModel::buttons() const {
    switch (service_.installState().kind) {
    case State::Kind::notInstalled:
    case State::Kind::failed: return {Button::cancel, Button::downloadAndUpscale};
    case State::Kind::downloading:
        // A download alone does not change the buttons. Until this sheet has queued its own
        // upscale, it falls through to the same pair as a ready model, so the upscale can be
        // handed over during the download.
        if (isQueued_) return {Button::stopDownload, Button::done};
        break;
    case State::Kind::ready: break;
    }
    return {Button::cancel, Button::upscale};
}

QString UpscaleSheetModel::buttonText(Button button) const {
    switch (button) {
    case Button::cancel: return QStringLiteral("Cancel");
    case Button::downloadAndUpscale: return QStringLiteral("Download & Upscale");
    case Button::upscale:
        return request_.items.size() == 1 ? QStringLiteral("Upscale")
                                          : QStringLiteral("Upscale %1 Images").arg(request_.items.size());
    case Button::stopDownload: return QStringLiteral("Stop Download");
    case Button::done: return QStringLiteral("Done");
    }
    return {};
}

// Only the two buttons that start an upscale depend on the size. Cancelling, stopping the download
// and closing stay possible whatever has been chosen.
bool UpscaleSheetModel::isEnabled(Button button) const {
    return (button != Button::downloadAndUpscale && button != Button::upscale) || canUpscale();
}

void UpscaleSheetModel::press(Button button) {
    // Checked again here, so a press that arrives after the size became invalid does nothing.
    if (!isEnabled(button)) return;
    switch (button) {
    case Button::cancel:
    case Button::done:
        // The callback is optional, and calling an empty std::function would throw. It runs before
        // closeRequested is sent.
        if (onClose_) onClose_();
        emit closeRequested();
        return;
    case Button::downloadAndUpscale:
        service_.downloadUpscaler();
        // The sheet stays open and counts as queued only if the callback took the upscale. A
        // missing callback or a refusal leaves the choices unlocked, although the download has
        // been requested.
        isQueued_ = onUpscale_ && onUpscale_(selectedSize(), softness());
        emit changed();
        return;
    case Button::upscale:
        // Closes only when the upscale was accepted; after a refusal the sheet stays open with its
        // choices unchanged.
        if (onUpscale_ && onUpscale_(selectedSize(), softness())) {
            if (onClose_) onClose_();
            emit closeRequested();
        }
        return;
    case Button::stopDownload:
        // isQueued_ is not touched here. installStateChanged clears it once the service reports a
        // state other than downloading.
        service_.stopDownload();
        return;
    }
}

// To be called when the sheet appears: it brings the install state up to date and replaces a
// preset factor that does not suit the images.
void UpscaleSheetModel::shown() {
    service_.refreshInstallState();
    if (!isAvailable(choice_)) {
        // Custom is the one choice that isAvailable never refuses, so this fallback needs no
        // further check. It still depends on the long edge whether an upscale can start.
        choice_ = UpscaleSizeChoice::custom;
        emit changed();
    }
}

void UpscaleSheetModel::installStateChanged() {
    // While the download goes on, the queue mark stays and only changed() is sent, which keeps the
    // progress moving.
    if (isQueued_ && service_.installState().kind != State::Kind::downloading) {
        // The model has arrived, so the waiting upscale no longer needs the sheet. It closes
        // itself and returns without changed().
        if (service_.installState().kind == State::Kind::ready) {
            if (onClose_) onClose_();
            emit closeRequested();
            return;
        }
        // The download failed or was stopped. Dropping the mark unlocks the choices, and buttons()
        // offers the download again.
        isQueued_ = false;
    }
    emit changed();
}

}  // namespace vardel

#include "moc_upscale_sheet_model.cpp"
