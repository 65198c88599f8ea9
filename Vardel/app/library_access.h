#pragma once

// What the windows resolve of the library from the service container, and the usage record they
// report to; shell/standard_services.h registers both.

#include <memory>

namespace vardel {

class LibraryStore;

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

}  // namespace vardel
