#pragma once

// What the generation panel needs of the ComfyUI backend: its connection state and model lists
// with their change signal, connecting, refreshing the lists, and submitting one image of a batch.
// The program gives the adapter over the application's ComfyUIService (makeComfyUIPanelBackend).

#include "Vardel/comfyui/comfyui_service.h"

#include <QObject>

#include <functional>
#include <memory>
#include <set>

namespace vardel {

class ComfyUIPanelBackend : public QObject {
    Q_OBJECT
public:
    using Status = comfy::ComfyUIConnectionStatus;
    using Submission = ComfyUIService::Submission;
    using Outcome = ComfyUIService::SubmissionOutcome;

    ~ComfyUIPanelBackend() override = default;

    virtual Status connectionStatus() const = 0;
    bool isConnected() const { return connectionStatus().kind == Status::Kind::connected; }
    // Shared, never null; replaced whole when the lists change.
    virtual std::shared_ptr<const ServerModelLists> modelLists() const = 0;
    virtual std::set<ModelListKind> failedModelLists() const = 0;
    // The settings hold a host.
    virtual bool hasHost() const = 0;
    // A reconnect attempt is pending.
    virtual bool isReconnecting() const = 0;
    virtual void connect() = 0;
    // Fetches the lists again through the permitted client; nothing without one.
    virtual void refreshModelLists() = 0;
    // done runs on the GUI thread with the job or the error.
    virtual void submit(Submission submission, std::function<void(Outcome)> done) = 0;

signals:
    // The connection status or a model list changed.
    void changed();
};

// Over the service; the adapter holds it strongly.
std::shared_ptr<ComfyUIPanelBackend> makeComfyUIPanelBackend(std::shared_ptr<ComfyUIService> service);

}  // namespace vardel
