#include "Vardel/shell/local_generation_services.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/support/app_logger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <cstdlib>
#include <stdexcept>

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

LocalModelWorkState workState(LocalModelState::Kind kind) {
    using K = LocalModelState::Kind;
    switch (kind) {
    case K::notInstalled: return LocalModelWorkState::notInstalled;
    case K::downloading: return LocalModelWorkState::downloading;
    case K::importing: return LocalModelWorkState::importing;
    case K::verifying: return LocalModelWorkState::verifying;
    case K::converting: return LocalModelWorkState::converting;
    case K::failed: return LocalModelWorkState::failed;
    case K::validating: return LocalModelWorkState::validating;
    case K::ready: return LocalModelWorkState::ready;
    }
    return LocalModelWorkState::notInstalled;
}

// The work notifications follow the store's states: a download, import or conversion that ends
// is announced.
void followModelStates(ServiceContainer& c, LocalModelStore& store) {
    auto* notifications = &c.resolve<WorkNotificationService>(services::workNotifications);
    auto publish = [notifications, store = &store] {
        std::map<std::string, LocalModelWorkState> states;
        for (const auto& [id, state] : store->states()) states[id] = workState(state.kind);
        notifications->modelStatesChanged(
            states,
            [store](const std::string& id) -> std::optional<QString> {
                if (auto model = store->descriptor(id)) return QString::fromStdString(model->displayName);
                return std::nullopt;
            },
            [store](const std::string& id) { return store->lastConversionError().count(id) > 0; });
    };
    QObject::connect(&store, &LocalModelStore::statesChanged, notifications, publish);
    publish();
}

}  // namespace

void useDevelopmentModelPins() {
    const char* file = std::getenv(developmentModelPinsVariable.data());
    if (!file || !*file) return;
    const std::string refusal = LocalModelPinTable::useDevelopmentTable(file);
    if (!refusal.empty()) {
        AppLogger::generation().error("The model pin table named by {} is not used: {}", developmentModelPinsVariable, refusal);
        return;
    }
    std::string names;
    for (const auto& model : LocalModelDescriptor::catalog())
        if (model.isDownloadable()) names += (names.empty() ? "" : ", ") + model.id;
    AppLogger::generation().info("Using the model pin table {} for {}", file, names);
}

HubAccess localModelHubAccess(AppSettings& settings) {
    const std::string setting = settings.stringValue(QString::fromUtf8(localModelHubAddressKey.data(), localModelHubAddressKey.size()))
                                    .value_or(QString())
                                    .trimmed()
                                    .toStdString();
    try {
        return HubAccess::fromSetting(setting);
    } catch (const std::invalid_argument& e) {
        AppLogger::generation().error("{}; the default model hub is used", e.what());
        return HubAccess::fromSetting(std::string(), [](const char* name) -> const char* {
            return std::string_view(name) == "HF_ENDPOINT" ? nullptr : std::getenv(name);
        });
    }
}

void registerLocalGenerationServices(ServiceContainer& c, const ContainerConfig& config) {
    // Whether the worker's libraries load is asked beside the first window: the model store asks
    // it when it is made, while the project window builds its Generate section.
    if (QCoreApplication::instance())
        LocalWorkerRuntime::checkNativeInBackground(LocalWorkerBundle::application(
            QCoreApplication::applicationDirPath().toStdString(), config.runtimeDirectory, config.dataDirectory));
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
            d.verifier = &c.resolve<LocalModelStore>(names::localModelStore).verifier();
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
    c.addSingleton<LocalModelStore>(std::string(names::localModelStore), Iso::mainThread, [config](ServiceContainer& c) {
        const auto working = config.stagingDirectory("LocalModels");
        const auto bundle = LocalWorkerBundle::application(QCoreApplication::applicationDirPath().toStdString(),
                                                           working.value_or(config.runtimeDirectory / "LocalModels"),
                                                           config.dataDirectory);
        LocalModelStore::Dependencies d;
        d.rootDirectory = config.dataDirectory / "LocalModels";
        d.assetServer = c.resolve<AppSettings>(names::appDefaults)
                            .stringValue(QString::fromUtf8(localModelAssetServerKey.data(), localModelAssetServerKey.size()))
                            .value_or(QString())
                            .trimmed()
                            .toStdString();
        d.hub = localModelHubAccess(c.resolve<AppSettings>(names::appDefaults));
        if (d.hub.offline) AppLogger::generation().info("HF_HUB_OFFLINE is set: the model hub is not asked");
        // The local generation service is asked only when an operation needs it: it holds the
        // store's verifier itself.
        d.modelUse = [&c]() -> LocalModelUseCoordinating* {
            return &c.resolve<LocalModelUseCoordinating>(names::localModelUse);
        };
        if (const auto& certificate = LocalModelPinTable::current()->loopbackCertificate) {
            d.downloader.loopbackCertificateAuthorityFile = *certificate;
            d.sources.loopbackCertificateAuthorityFile = *certificate;
        }
        const auto native = LocalWorkerRuntime::native(bundle);
        d.workerPresent = native.has_value();
        d.embeddedRuntime = LocalWorkerRuntime::preferredKind(bundle);
        d.makeConvertWorker = [native]() -> std::shared_ptr<SubprocessWorker> {
            if (!native) return nullptr;
            return std::make_shared<SubprocessWorker>(*native, &SubprocessWorker::logExit);
        };
        auto store = std::make_shared<LocalModelStore>(std::move(d));
        QTimer::singleShot(0, store.get(), [&c, raw = store.get()] { followModelStates(c, *raw); });
        return store;
    });
}

}  // namespace vardel
