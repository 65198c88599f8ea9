/*
 * Adapts the application's ComfyUIService to the interface the generation panel uses.
 * ServiceBackend passes calls on to the service and keeps no state of its own, so an answer is as
 * current as the service's. Both service signals are forwarded as the one changed signal.
 */
#include "Vardel/genpanel/comfyui_panel_backend.h"

namespace vardel {

namespace {

class ServiceBackend final : public ComfyUIPanelBackend {
public:
    explicit ServiceBackend(std::shared_ptr<ComfyUIService> service) : service_(std::move(service)) {
        // The merged signal does not say what changed, so a listener has to read the status and
        // the lists again. The receiver is this object, so Qt drops the connection when the
        // adapter is destroyed.
        QObject::connect(service_.get(), &ComfyUIService::connectionStatusChanged, this, &ComfyUIPanelBackend::changed);
        QObject::connect(service_.get(), &ComfyUIService::modelListsChanged, this, &ComfyUIPanelBackend::changed);
    }

    Status connectionStatus() const override { return service_->connectionStatus(); }
    std::shared_ptr<const ServerModelLists> modelLists() const override { return service_->modelLists(); }
    std::set<ModelListKind> failedModelLists() const override { return service_->failedModelLists(); }
    bool hasHost() const override { return service_->settings().hasHost(); }
    bool isReconnecting() const override { return service_->isReconnecting(); }
    void connect() override { service_->connect(); }
    void refreshModelLists() override {
        if (auto client = service_->permittedClient()) service_->refreshModelLists(std::move(client));
    }
    void submit(Submission submission, std::function<void(Outcome)> done) override {
        service_->submit(std::move(submission), std::move(done));
    }

private:
    std::shared_ptr<ComfyUIService> service_;
};

}  // namespace

std::shared_ptr<ComfyUIPanelBackend> makeComfyUIPanelBackend(std::shared_ptr<ComfyUIService> service) {
    return std::make_shared<ServiceBackend>(std::move(service));
}

}  // namespace vardel

#include "moc_comfyui_panel_backend.cpp"
