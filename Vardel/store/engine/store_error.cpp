/*
 * Builds the store's error value, which keeps its text twice: once for what() and once for
 * localizedDescription().
 */
#include "Vardel/store/engine/store_error.h"

namespace vardel {

// The base class copies the text before the parameter is moved into description_.
StoreError::StoreError(Domain domain, std::int64_t code, std::string localizedDescription, int sqliteCode,
                       int systemError)
    : std::runtime_error(localizedDescription),
      domain_(domain),
      code_(code),
      description_(std::move(localizedDescription)),
      sqliteCode_(sqliteCode),
      systemError_(systemError) {}

}  // namespace vardel
