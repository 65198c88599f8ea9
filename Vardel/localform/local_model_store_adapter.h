#pragma once

// The form's view of the application's local model store, with local generation as the judge of
// which models are in use.

#include "Vardel/localform/local_model_store_reading.h"

#include <memory>

namespace vardel {

class LocalModelStore;
class LocalGenerationService;

// Both must outlive the adapter; generation may be null (nothing in use).
std::unique_ptr<LocalModelStoreReading> makeLocalModelStoreReading(LocalModelStore& store,
                                                                   LocalGenerationService* generation);

}  // namespace vardel
