// What each fuzz target gives the standalone driver besides libFuzzer's
// entry point: its seed inputs, made by the target itself from the driver's
// own output (a program binary it read back, cache data it wrote out), so
// that the mutations start from what the parsers meet in practice.
#ifndef FUZZ_FUZZ_TARGET_H
#define FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size));

#endif
