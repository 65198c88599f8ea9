#pragma once

#include <string_view>

namespace vardel {

class ObjectContext;

// Saves the context when it has changes. A failure is logged on the "CoreData" logger, reported
// under "project_save" with the error's code, and answered with false; the failed changes are
// rolled back so that the context stays usable for the next save. Never throws. Run it on the
// context's own thread.
bool saveIfChanged(ObjectContext& context, std::string_view label);

}  // namespace vardel
