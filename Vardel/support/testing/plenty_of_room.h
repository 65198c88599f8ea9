// The free space the tests' stores and services are told their folders have.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vardel::test {

// A terabyte, whatever the machine has: the model store, the upscaler's install and preparation and
// the ComfyUI output staging refuse to start unless a gigabyte more than they need is free, and a
// test that writes a few kilobytes must not fail on a build machine with a small disk. Tests of
// those refusals give readers of their own; only the test of the reader itself measures a real
// file system.
inline std::int64_t plentyOfRoom(const std::filesystem::path&) { return std::int64_t{1} << 40; }

}  // namespace vardel::test
