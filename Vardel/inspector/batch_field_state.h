#pragma once

// How one metadata field looks across a multi-selection: one shared non-empty value, empty on
// every record, or values that differ.

namespace vardel {

enum class BatchFieldState { uniform, allEmpty, mixed };

}  // namespace vardel
