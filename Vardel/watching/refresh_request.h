#pragma once

// Why a project folder is looked at again.

#include <string_view>

namespace vardel {

enum class RefreshReason { opened, folderChanged, manual, fileOperation, generation, reconciliation, relinked };

std::string_view toString(RefreshReason reason);

}  // namespace vardel
