#pragma once

// The usage statistics a project window reports: one feature use at a time. The application's
// statistics service answers it; without one nothing is recorded.

#include <QUuid>

#include <string_view>

namespace vardel {

enum class TelemetryFeature {
    compare, duplicateScan, promptLibrary, batchAction, metadataEdit, search, filter, copyPrompt, rate, tag, colorLabel,
};

// The raw values equal the case names.
std::string_view rawValue(TelemetryFeature feature);

class TelemetryRecording {
public:
    virtual ~TelemetryRecording() = default;
    // Never fails towards the caller.
    virtual void recordFeatureUse(TelemetryFeature feature) = 0;
    // A window has opened its (saved) project.
    virtual void projectOpened(const QUuid& projectID) { (void)projectID; }
};

}  // namespace vardel
