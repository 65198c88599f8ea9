#include "LocalWorker/SeedVR2/seedvr2_noise.h"

#include "LocalWorker/SeedVR2/seedvr2_layout.h"
#include "LocalWorker/model-core/tensor/mlx_random.h"

namespace lumagen {

at::Tensor SeedVR2Noise::gaussianNoise(const std::vector<int64_t>& shape, uint64_t seed) {
  return MLXRandom::normal(shape, MLXRandom::key(seed));
}

at::Tensor SeedVR2Noise::noise(int64_t latentHeight, int64_t latentWidth, uint64_t seed) {
  return gaussianNoise({1, SeedVR2Architecture::latentChannels, 1, latentHeight, latentWidth}, seed);
}

}  // namespace lumagen
