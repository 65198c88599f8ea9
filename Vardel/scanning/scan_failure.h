#pragma once

// Why a scan could not run; the failure half of a scan outcome.

#include <string_view>

namespace vardel {

enum class ScanFailure { folderNotFound, folderNotAccessible, databaseReadFailed };

std::string_view toString(ScanFailure failure);
// The text shown for the failure.
std::string_view message(ScanFailure failure);

}  // namespace vardel
