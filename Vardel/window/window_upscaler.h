#pragma once

// Upscaling of a project window as the window's commands see it: whether the menu item exists and
// is on, what the media context menu offers, and starting the sheet. The program sets one per
// window (the upscale area builds it); a window without one offers no upscaling.

#include <QSet>
#include <QUuid>

#include <optional>

namespace vardel {

class MediaEntity;

class WindowUpscaler {
public:
    virtual ~WindowUpscaler() = default;
    // This computer can upscale at all.
    virtual bool isSupported() const = 0;
    virtual bool canUpscaleSelection() const = 0;
    // For ids, or the window's action targets when none are given.
    virtual void upscaleSelection(const std::optional<QSet<QUuid>>& ids) = 0;
    virtual bool isUpscalable(const MediaEntity& media) const = 0;
};

}  // namespace vardel
