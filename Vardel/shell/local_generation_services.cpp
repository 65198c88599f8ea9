#include "Vardel/shell/local_generation_services.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/shell/app_settings.h"
#include "Vardel/shell/container_config.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace vardel {

namespace {

// The application's settings as local generation's user defaults.
class AppSettingsLocalDefaults : public LocalDefaults {
public:
    explicit AppSettingsLocalDefaults(AppSettings& settings) : settings_(settings) {}
    std::optional<QByteArray> data(const QString& key) const override {
        if (auto bytes = settings_.dataValue(key)) return bytes;
        // A JSON settings file keeps text; the history is JSON text either way.
        if (auto text = settings_.stringValue(key)) return text->toUtf8();
        return std::nullopt;
    }
    void setData(const QString& key, const QByteArray& value) override { settings_.setString(key, QString::fromUtf8(value)); }
    void remove(const QString& key) override { settings_.setValue(key, QVariant()); }
    void setBool(const QString& key, bool value) override { settings_.setBool(key, value); }
    std::optional<bool> boolValue(const QString& key) const override { return settings_.boolValue(key); }

private:
    AppSettings& settings_;
};

struct LocalGenerationParts {
    std::unique_ptr<AppSettingsLocalDefaults> defaults;
    std::unique_ptr<LocalGenerationService> service;
};

}  // namespace

void registerLocalGenerationServices(ServiceContainer& c, const ContainerConfig& config) {
    using Iso = ServiceIsolation;
    namespace names = services;
    c.addSingleton<LocalWorkerGate>(std::string(names::localWorkerGate), Iso::mainThread,
                                    [](ServiceContainer&) { return std::make_shared<LocalWorkerGate>(); });
    c.addSingleton<LocalGenerationService>(
        std::string(names::localGenerationService), Iso::mainThread,
        [config](ServiceContainer& c) {
            auto& generation = c.resolve<GenerationService>(names::generationService);
            auto parts = std::make_shared<LocalGenerationParts>();
            parts->defaults = std::make_unique<AppSettingsLocalDefaults>(c.resolve<AppSettings>(names::appDefaults));
            const auto working = config.stagingDirectory("LocalGeneration");
            const std::filesystem::path workingDirectory = working.value_or(config.runtimeDirectory / "LocalGeneration");
            LocalGenerationService::Dependencies d;
            d.events = &generation;
            d.eventsObject = &generation;
            d.gate = &c.resolve<LocalWorkerGate>(names::localWorkerGate);
            d.defaults = parts->defaults.get();
            d.workingDirectory = workingDirectory;
            d.mayKeepIdleWorker = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
            const auto bundle = LocalWorkerBundle::application(
                QCoreApplication::applicationDirPath().toStdString(), workingDirectory, config.dataDirectory);
            d.makeWorker = [bundle]() -> std::shared_ptr<SubprocessWorker> {
                const auto kind = LocalWorkerRuntime::preferredKind(bundle);
                if (!kind) return nullptr;
                auto runtime = *kind == LocalRuntimeKind::native ? LocalWorkerRuntime::native(bundle)
                                                                 : LocalWorkerRuntime::python(bundle);
                if (!runtime) return nullptr;
                return std::make_shared<SubprocessWorker>(std::move(*runtime), &SubprocessWorker::logExit);
            };
            parts->service = std::make_unique<LocalGenerationService>(std::move(d));
            std::shared_ptr<LocalGenerationService> service(parts, parts->service.get());
            generation.registerBackend(service);
            service->verifiesModelOnLoadFailure = true;
            return service;
        },
        [](LocalGenerationService& service) { service.prepareForTermination(); });
    c.addUnscoped<LocalModelUseCoordinating>(std::string(names::localModelUse), Iso::mainThread,
                                             [](ServiceContainer& c) -> LocalModelUseCoordinating& {
                                                 return c.resolve<LocalGenerationService>(names::localGenerationService);
                                             });
}

}  // namespace vardel
