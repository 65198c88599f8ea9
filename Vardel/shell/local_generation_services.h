#pragma once

// The local generation backend's registrations: the worker gate shared with local upscaling, the
// local generation service (the generation service's localMLX backend, its files staged in the
// per-user private runtime folder, its worker the lumagen installed beside the program), and the
// service seen as the model store's view of the models in use, and the local model store (its
// folder "LocalModels" in the data folder, its verifier the service's load-failure check, its
// states followed by the work notifications). At shutdown the service drops its queue and kills its
// worker.

#include <string_view>

namespace vardel {

// The setting that holds the asset server's base address ("https://host[/prefix]") whose
// "/models/v1.json" lists mirrors of the model files; empty or absent: the hub alone.
inline constexpr std::string_view localModelAssetServerKey = "generation.local.assetServer";

// Names a development build's own model pin table (see LocalModelPinTable::withDevelopmentPins),
// read once at start-up; a table that is malformed or partial is refused with a logged reason.
inline constexpr std::string_view developmentModelPinsVariable = "VARDEL_LOCAL_MODEL_PINS";

// The setting that holds the model hub's address ("https://host[/prefix]") the models and the
// upscaler are pinned from and downloaded from; empty or absent: HF_ENDPOINT, else the public hub.
inline constexpr std::string_view localModelHubAddressKey = "generation.local.hubAddress";

class ServiceContainer;
struct ContainerConfig;
class AppSettings;
struct HubAccess;

// The hub access the settings and the environment give (HF_ENDPOINT, HF_HUB_OFFLINE, HF_TOKEN,
// SSL_CERT_FILE); an address that is not https is refused with a logged reason and the default used.
HubAccess localModelHubAccess(AppSettings& settings);

// Makes the table named by developmentModelPinsVariable the catalogue's pins when it is whole.
void useDevelopmentModelPins();

void registerLocalGenerationServices(ServiceContainer& container, const ContainerConfig& config);

}  // namespace vardel
