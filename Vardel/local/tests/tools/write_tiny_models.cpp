// Writes model folders of lumagen's tiny architectures with random weights, in the real layout:
//   vardel_local_tiny_models z-image <folder>
//   vardel_local_tiny_models klein <folder>
// The local generation tests run the real lumagen on them.

#include "LocalWorker/klein/klein_model_writer.h"
#include "LocalWorker/zimage/zimage_model_writer.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s z-image|klein FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::string kind = argv[1];
        if (kind == "z-image")
            lumagen::zimage::ModelWriter::writeModel(argv[2], lumagen::zimage::Architecture::tiny(), 2024);
        else if (kind == "klein")
            lumagen::KleinModelWriter::writeModel(argv[2], lumagen::KleinVariant::klein4B,
                                                  lumagen::KleinArchitecture::tiny(), 41);
        else
            return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
