#pragma once

// The shell's own registrations beside the standard ones: the work notifications with their
// poster (the desktop's notification server, or a silent one for tests), the updater, and the
// ComfyUI connection check the settings window uses until a ComfyUI backend takes its place.
//
// The generation backends join the generation service in their own builders, when they are
// first resolved, through GenerationService::registerBackend; their staging folders come from
// ContainerConfig::stagingDirectory (per user, mode 0700).

#include "Vardel/app/container_config.h"

namespace vardel {

class ServiceContainer;

void registerShellServices(ServiceContainer& container, const ContainerConfig& config);

}  // namespace vardel
