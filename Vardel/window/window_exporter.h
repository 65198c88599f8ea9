#pragma once

// The export of a project window as the window's commands see it: whether the menu command and the
// toolbar button are on, what the media context menu offers, and starting an export. The program
// sets one per window (the export area builds it); a window without one offers no export.

#include <QSet>
#include <QUuid>

#include <optional>

namespace vardel {

class MediaEntity;

class WindowExporter {
public:
    virtual ~WindowExporter() = default;
    virtual bool canExportSelection() const = 0;
    // For ids, or the window's action targets when none are given.
    virtual void exportSelection(const std::optional<QSet<QUuid>>& ids) = 0;
    virtual bool isExportable(const MediaEntity& media, bool actsOnSeveral) const = 0;
};

}  // namespace vardel
