#include "LocalWorker/zimage/zimage_weights.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace lumagen::zimage {

QuantizedComponent componentOf(Component component, const Architecture& architecture) {
  switch (component) {
    case Component::textEncoder: return textEncoderComponent(architecture.textEncoder);
    case Component::transformer: return TransformerLayout::component(architecture.transformer);
    case Component::vae: return VAELayout::component(architecture.vae);
  }
  throw std::logic_error("no such component");
}

std::pair<ComponentInspection, std::vector<std::string>> inspectComponent(const std::filesystem::path& modelDirectory,
                                                                          Component component,
                                                                          const Architecture& architecture) {
  return QuantizedComponentFolder::inspect(modelDirectory, componentOf(component, architecture));
}

ComponentWeights loadComponent(const std::filesystem::path& modelDirectory, Component component,
                               const Architecture& architecture) {
  const QuantizedComponent c = componentOf(component, architecture);
  ComponentWeights weights = QuantizedComponentFolder::load(modelDirectory, c);
  QuantizedComponentFolder::requireFiniteValues(weights, c);
  return weights;
}

std::string tensorFingerprint(const at::Tensor& tensor) {
  c10::InferenceMode guard;
  const auto t = tensor.contiguous();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(t.data_ptr(), t.nbytes(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace lumagen::zimage
