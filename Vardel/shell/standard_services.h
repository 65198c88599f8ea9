#pragma once

// The application's registrations of the services that exist today: settings, application state,
// the library and its data services, folder indexing, the media service and thumbnails. Later
// areas add theirs beside these.
//
// Who asks first decides when a service comes into being; nothing here is made at registration.
// Services bound to the library's main context, and every QObject, are main-thread registrations.

#include "Vardel/app/container_config.h"
#include "Vardel/app/library_access.h"

#include <memory>

namespace vardel {

class ServiceContainer;

void registerStandardServices(ServiceContainer& container, const ContainerConfig& config);

}  // namespace vardel
