#pragma once

// The local generation backend's registrations: the worker gate shared with local upscaling, the
// local generation service (the generation service's localMLX backend, its files staged in the
// per-user private runtime folder, its worker the lumagen installed beside the program), and the
// service seen as the model store's view of the models in use. At shutdown the service drops its
// queue and kills its worker.

namespace vardel {

class ServiceContainer;
struct ContainerConfig;

void registerLocalGenerationServices(ServiceContainer& container, const ContainerConfig& config);

}  // namespace vardel
