#pragma once
// Reading the three component folders of a Z-Image model folder ("text_encoder", "transformer", "vae")
// against the layouts of an architecture record.

#include <ATen/ATen.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/tensor/quantized_component_folder.h"
#include "LocalWorker/zimage/zimage_architecture.h"

namespace lumagen::zimage {

QuantizedComponent componentOf(Component component, const Architecture& architecture);

// Reads only the index and the shard headers.
std::pair<ComponentInspection, std::vector<std::string>> inspectComponent(const std::filesystem::path& modelDirectory,
                                                                          Component component,
                                                                          const Architecture& architecture);
// Inspects, maps the shards, and checks that no floating-point tensor holds a NaN or an infinity.
ComponentWeights loadComponent(const std::filesystem::path& modelDirectory, Component component,
                               const Architecture& architecture);

// SHA-256 of the tensor's elements in row-major order, 64 lowercase hexadecimal digits.
std::string tensorFingerprint(const at::Tensor& tensor);

}  // namespace lumagen::zimage
