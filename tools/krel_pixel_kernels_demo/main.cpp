// Opens the libkrel.so that krel_icd.json in the given folder names, looks
// up the texel kernels it exports under plain names and round-trips a
// 16x16 block of texels through them:
//   krel_pixel_kernels_demo <folder of krel_icd.json>
// Exits with 1 when the library cannot be opened, a kernel is missing or a
// round trip gives other bytes.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Verifies a library's texel kernels by presence and then by behaviour. LibraryOf turns the
// manifest into a path, main opens it and looks up every name in this list, and stops if one is
// missing. The 32-bit block and quarter-turn kernels are then run on random texels, with Slot and
// index formulas as an independent statement of where each texel belongs. The four kernels that
// get called must stay in this list, because their later lookups are not checked for null.
const char* const KERNELS[] = {
    "NeonReorderBlockToLinear_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16",
    "NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8A8_16x16",
    "NeonReorderBlockToLinear_R8G8B8_To_R8G8B8A8_16x16",
    "NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16",
    "NeonReorderBlockToLinear_32b_16x16",
    "NeonReorderBlockToLinear_8b_16x16",
    "NeonReorderBlockToLinear_16b_16x16",
    "NeonReorderBlockToLinear_24b_16x16",
    "NeonReorderBlockToLinear_48b_16x16",
    "NeonReorderBlockToLinear_64b_16x16",
    "NeonReorderBlockToLinear_96b_16x16",
    "NeonReorderBlockToLinear_128b_16x16",
    "NeonReorderLinearToBlock_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16",
    "NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8A8_16x16",
    "NeonReorderLinearToBlock_R8G8B8_To_R8G8B8A8_16x16",
    "NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8_16x16",
    "NeonReorderLinearToBlock_32b_16x16",
    "NeonReorderLinearToBlock_8b_16x16",
    "NeonReorderLinearToBlock_16b_16x16",
    "NeonReorderLinearToBlock_24b_16x16",
    "NeonReorderLinearToBlock_48b_16x16",
    "NeonReorderLinearToBlock_64b_16x16",
    "NeonReorderLinearToBlock_96b_16x16",
    "NeonReorderLinearToBlock_128b_16x16",
    "NeonReorderLinearToBlock_Fake_24b_16x16",
    "NeonReorderLinearToBlock_Fake_48b_16x16",
    "NeonReorderLinearToBlock_Fake_96b_16x16",
    "NeonRotate_B8G8R8A8_ToAndFrom_R8G8B8A8",
    "NeonRotate_R8G8B8X8_To_R8G8B8A8",
    "NeonRotate_R8G8B8_To_R8G8B8A8",
    "NeonRotate_R8G8B8X8_To_R8G8B8",
    "NeonRotate180Linear_B8G8R8A8_ToAndFrom_R8G8B8A8",
    "NeonRotate180Linear_R8G8B8X8_To_R8G8B8A8",
    "NeonRotate180Linear_R8G8B8_To_R8G8B8A8",
    "NeonRotate180Linear_R8G8B8X8_To_R8G8B8",
    "NeonRotate180Linear_32b",
    "NeonRotate90Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8",
    "NeonRotate90Linear_R8G8B8X8_To_R8G8B8A8_8x8",
    "NeonRotate90Linear_R8G8B8_To_R8G8B8A8_8x8",
    "NeonRotate90Linear_R8G8B8X8_To_R8G8B8_8x8",
    "NeonRotate90Linear_32b_8x8",
    "NeonRotate270Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8",
    "NeonRotate270Linear_R8G8B8X8_To_R8G8B8A8_8x8",
    "NeonRotate270Linear_R8G8B8_To_R8G8B8A8_8x8",
    "NeonRotate270Linear_R8G8B8X8_To_R8G8B8_8x8",
    "NeonRotate270Linear_32b_8x8",
};

using ToBlock = void (*)(unsigned char* block, const unsigned char* src, int64_t pitch);
using ToLinear = void (*)(unsigned char* dst, const unsigned char* block, int64_t pitch);
using Turn = void (*)(unsigned char* dst, long dstStride, unsigned char* src, long srcStride);

// The slot of texel (x, y) of a 16x16 block: the sixteen 4x4 quads in
// this order, the texels of a quad in the two-bit interleave.
uint32_t Slot(uint32_t x, uint32_t y)
{
    // The entries are 0 to 15, each once, so every texel gets its own slot from 0 to 255. Texel
    // (5, 2) lies in quad 3 with u = 1 and v = 2, giving 48 + 1 + 8 = 57. Both coordinates must be
    // below 16.
    static const uint32_t quads[4][4] = {{2, 3, 4, 5}, {1, 0, 7, 6}, {14, 15, 8, 9}, {13, 12, 11, 10}};
    const uint32_t u = x % 4;
    const uint32_t v = y % 4;
    return 16 * quads[y / 4][x / 4] + (u & 1) + 2 * (v & 1) + 4 * (u >> 1) + 8 * (v >> 1);
}

// The library the manifest names, relative to the manifest's folder.
std::string LibraryOf(const std::string& folder)
{
    std::ifstream manifest(folder + "/krel_icd.json");
    std::stringstream text;
    // A manifest that cannot be opened leaves the text empty, so it ends in the same empty result
    // as one without the key.
    text << manifest.rdbuf();
    const std::string json = text.str();
    const size_t key = json.find("\"library_path\"");
    if (key == std::string::npos) {
        return {};
    }
    // Starting after the colon skips the key's own closing quote, which would otherwise be taken
    // for the start of the value.
    const size_t open = json.find('"', json.find(':', key) + 1);
    const size_t close = json.find('"', open + 1);
    // If no opening quote was found, open + 1 wraps to 0 and the second search may still succeed,
    // so both positions are tested.
    if (open == std::string::npos || close == std::string::npos) {
        return {};
    }
    const std::string path = json.substr(open + 1, close - open - 1);
    // An absolute path is returned as it stands; "lib/libkrel.so" becomes folder +
    // "/lib/libkrel.so". An empty value stays empty, which main reports as a missing library_path.
    return path.empty() || path[0] == '/' ? path : folder + "/" + path;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder of krel_icd.json>\n", argv[0]);
        return 2;
    }
    const std::string library = LibraryOf(argv[1]);
    if (library.empty()) {
        std::fprintf(stderr, "no library_path in %s/krel_icd.json\n", argv[1]);
        return 1;
    }
    void* krel = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (krel == nullptr) {
        std::fprintf(stderr, "dlopen %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    int missing = 0;
    // Goes through the whole list before giving up, so one run names every missing kernel.
    for (const char* name : KERNELS) {
        if (dlsym(krel, name) == nullptr) {
            std::fprintf(stderr, "missing kernel %s\n", name);
            ++missing;
        }
    }
    std::printf("%s: %zu of %zu texel kernels found\n", library.c_str(), std::size(KERNELS) - missing,
                std::size(KERNELS));
    if (missing != 0) {
        return 1;
    }

    const auto toBlock = reinterpret_cast<ToBlock>(dlsym(krel, "NeonReorderLinearToBlock_32b_16x16"));
    const auto toLinear = reinterpret_cast<ToLinear>(dlsym(krel, "NeonReorderBlockToLinear_32b_16x16"));
    const auto turn90 = reinterpret_cast<Turn>(dlsym(krel, "NeonRotate90Linear_32b_8x8"));
    const auto turn270 = reinterpret_cast<Turn>(dlsym(krel, "NeonRotate270Linear_32b_8x8"));

    // The seed is fixed and the standard defines this generator's sequence, so a failure repeats
    // with the same texels.
    std::mt19937 rng(20261216);
    std::vector<uint32_t> texels(256);
    for (uint32_t& t : texels) {
        t = rng();
    }
    std::vector<uint32_t> block(256, 0);
    std::vector<uint32_t> back(256, 0);
    // The pitch is in bytes: 16 texels of 4 bytes make 64.
    toBlock(reinterpret_cast<unsigned char*>(block.data()), reinterpret_cast<const unsigned char*>(texels.data()),
            64);
    int wrong = 0;
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // The block is checked against Slot before it is converted back, since two kernels
            // sharing the same wrong order would still round-trip cleanly. Each misplaced texel
            // adds one.
            wrong += block[Slot(x, y)] != texels[y * 16 + x];
        }
    }
    toLinear(reinterpret_cast<unsigned char*>(back.data()), reinterpret_cast<const unsigned char*>(block.data()), 64);
    // Compares the whole vector at once, so any difference adds just one to the count.
    wrong += back != texels;
    std::printf("16x16 block round trip: %s\n", wrong == 0 ? "identical" : "DIFFERENT");

    // An 8x8 tile a quarter turn each way: source row i, column j to
    // memory row j, column 7 - i (90 degrees) and to row 7 - j, column i
    // (270 degrees).
    std::vector<uint32_t> turned(64, 0);
    // The destination pointer is where the source's first texel lands: row 0, column 7. The
    // destination stride is 8 texels (32 bytes), while the source stride stays 64 because the tile
    // is the top-left corner of the 16-texel-wide image.
    turn90(reinterpret_cast<unsigned char*>(&turned[7]), 32, reinterpret_cast<unsigned char*>(texels.data()), 64);
    int turns = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            // With i = 2 and j = 3, source texel 35 must be at index 3 * 8 + 5 = 29.
            turns += turned[j * 8 + 7 - i] != texels[i * 16 + j];
        }
    }
    // The first texel now lands at row 7, column 0, which is index 56. The buffer still holds the
    // 90-degree result, but the two turns put different source texels at every index, so a
    // position left unwritten would normally show as a mismatch.
    turn270(reinterpret_cast<unsigned char*>(&turned[56]), 32, reinterpret_cast<unsigned char*>(texels.data()), 64);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            // With i = 2 and j = 3, source texel 35 must now be at index 4 * 8 + 2 = 34.
            turns += turned[(7 - j) * 8 + i] != texels[i * 16 + j];
        }
    }
    std::printf("8x8 quarter turns: %s\n", turns == 0 ? "as expected" : "DIFFERENT");
    // Added after both result lines are printed, so the block result is reported apart from the
    // turns while the exit status covers both.
    wrong += turns;
    return wrong == 0 ? 0 : 1;
}
