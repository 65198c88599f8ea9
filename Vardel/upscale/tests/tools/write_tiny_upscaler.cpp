// Writes a model folder of lumagen's tiny SeedVR2 architecture with random weights, in the real
// layout: vardel_upscale_tiny_model FOLDER. The upscale tests run the real lumagen on it.

#include "LocalWorker/SeedVR2/testing/seedvr2_test_weights.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        lumagen::SeedVR2TestWeights::writeModel(argv[1], lumagen::SeedVR2Architecture::tiny(), 11);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
