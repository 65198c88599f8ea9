#pragma once

// The upscale sheet without widgets: the size segments (×2, ×3, ×4, Custom) with the ones the
// images allow, the custom long edge, the detail slider, the result line, the name the results
// get, the download notice of the upscaler and the buttons for each install state, and what each
// button does. The view shows these and forwards the user's input; every text is made here.

#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/upscale_model.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vardel {

enum class UpscaleSizeChoice { doubleSize, tripleSize, quadrupleSize, custom };

class UpscaleSheetModel : public QObject {
    Q_OBJECT
public:
    // A run of the result line: its text and whether it is bold; the others are secondary.
    struct Run {
        QString text;
        bool bold = false;
        bool secondary = true;
        friend bool operator==(const Run&, const Run&) = default;
    };
    enum class Notice { none, required, downloading };
    enum class Button { cancel, downloadAndUpscale, upscale, stopDownload, done };

    using OnUpscale = std::function<bool(LocalUpscaleSize, double softness)>;

    UpscaleSheetModel(UpscaleSheetRequest request, LocalUpscaleService& service, OnUpscale onUpscale,
                      std::function<void()> onClose, QObject* parent = nullptr);

    const UpscaleSheetRequest& request() const { return request_; }
    static QString label(UpscaleSizeChoice choice);
    static constexpr UpscaleSizeChoice allChoices[] = {UpscaleSizeChoice::doubleSize, UpscaleSizeChoice::tripleSize,
                                                       UpscaleSizeChoice::quadrupleSize, UpscaleSizeChoice::custom};

    UpscaleSizeChoice choice() const { return choice_; }
    void setChoice(UpscaleSizeChoice choice);
    int longEdge() const { return longEdge_; }
    void setLongEdge(int pixels);
    double detail() const { return detail_; }
    void setDetail(double detail);
    bool isQueued() const { return isQueued_; }

    bool isAvailable(UpscaleSizeChoice choice) const;
    LocalUpscaleSize selectedSize() const;
    bool canUpscale() const;
    double softness() const { return 1.0 - detail_; }

    std::vector<Run> resultLine() const;
    // "<name> · next to the original" or "… each original"; none when the size cannot be used.
    std::optional<std::pair<QString, QString>> saveAs() const;
    Notice notice() const;
    QString noticeTitle() const;
    QString noticeDetail() const;
    // The download's failure, shown in red; empty otherwise.
    QString noticeFailure() const;
    QString progressText() const;
    std::pair<double, double> progress() const;  // value and total (at least 1)
    QString waitingText() const;
    std::optional<QString> skippedText() const;
    std::optional<QString> memoryNotice() const;
    std::vector<Button> buttons() const;
    QString buttonText(Button button) const;
    bool isEnabled(Button button) const;
    static constexpr const char* detailHelp =
        "How much detail the upscaler adds; softer smooths the source first. The middle suits most images.";

    void press(Button button);
    // The sheet is shown: the install state is rechecked and a size the images cannot take turns to Custom.
    void shown();

signals:
    void changed();
    void closeRequested();

private:
    void installStateChanged();

    UpscaleSheetRequest request_;
    LocalUpscaleService& service_;
    OnUpscale onUpscale_;
    std::function<void()> onClose_;
    UpscaleSizeChoice choice_ = UpscaleSizeChoice::doubleSize;
    int longEdge_ = 4096;
    double detail_ = 0.5;
    bool isQueued_ = false;
};

}  // namespace vardel
