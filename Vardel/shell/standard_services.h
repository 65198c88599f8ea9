#pragma once

// The application's registrations of the services that exist today: settings, application state,
// the library and its data services, folder indexing, the media service and thumbnails. Later
// areas add theirs beside these.
//
// Who asks first decides when a service comes into being; nothing here is made at registration.
// Services bound to the library's main context, and every QObject, are main-thread registrations.

#include "Vardel/shell/container_config.h"

#include <memory>

namespace vardel {

class LibraryStore;
class ServiceContainer;

// The library as the services see it: the loaded store, or (after a failed load) an empty store
// in memory that stands in for it, so that the services can be made all the same while the
// windows show the load failure.
struct LibraryAccess {
    std::shared_ptr<LibraryStore> store;
    bool isLoaded = false;
};

// The days the application was used, kept by the program's usage statistics when it registered
// them under "usageActivity": a refresh the user asked for and a new project count as use.
class UsageActivity {
public:
    virtual ~UsageActivity() = default;
    virtual void noteActiveDay() = 0;
};

void registerStandardServices(ServiceContainer& container, const ContainerConfig& config);

}  // namespace vardel
