// The standalone mutation driver every fuzz target of the tree links when it
// is built with GCC (the sanitizer build): libFuzzer's entry points, fed
// from the seeds the target makes itself and from any corpus folders named
// on the command line, each input mutated and run for a bounded time.  A
// target built with clang's libFuzzer takes the same entry points instead.
//
//   krel_fuzz_<name> [-max_total_time=SECONDS] [-runs=N] [-seed=N] [DIR...]
//
// Before each run the input is written to ./fuzz-<name>-current, so that the
// input a sanitizer stopped on can be kept and run again: a file given on
// the command line in place of a folder is run once as it is.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

std::vector<Input>* g_seeds = nullptr;

void AddSeed(const uint8_t* data, size_t size)
{
    g_seeds->emplace_back(data, data + size);
}

Input ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void AddFolder(const std::string& path, std::vector<Input>& corpus)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string file = path + "/" + entry->d_name;
        struct stat info;
        if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            corpus.push_back(ReadFile(file));
        }
    }
    closedir(dir);
}

// Values that counts, sizes and offsets cross their bounds at.
constexpr uint32_t kInteresting[] = {0,          1,          0x7F,       0x80,       0xFF,       0x100,
                                     0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x08000000, 0x7FFFFFFF,
                                     0x80000000, 0xA3000000, 0xFFFFFFFE, 0xFFFFFFFF};

void Mutate(Input& in, const std::vector<Input>& corpus, std::mt19937& random)
{
    const uint32_t steps = 1 + random() % 4;
    for (uint32_t s = 0; s < steps; ++s) {
        const size_t size = in.size();
        switch (random() % 8) {
        case 0:  // a bit flipped
            if (size != 0) {
                in[random() % size] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            break;
        case 1:  // a byte set
            if (size != 0) {
                in[random() % size] = static_cast<uint8_t>(kInteresting[random() % std::size(kInteresting)]);
            }
            break;
        case 2:  // a 32-bit word set, at any alignment
            if (size >= 4) {
                const uint32_t v = kInteresting[random() % std::size(kInteresting)];
                std::memcpy(in.data() + random() % (size - 3), &v, 4);
            }
            break;
        case 3:  // a word nudged
            if (size >= 4) {
                const size_t at = random() % (size - 3);
                uint32_t v = 0;
                std::memcpy(&v, in.data() + at, 4);
                v += static_cast<uint32_t>(static_cast<int32_t>(random() % 33) - 16);
                std::memcpy(in.data() + at, &v, 4);
            }
            break;
        case 4:  // a range removed
            if (size != 0) {
                const size_t at = random() % size;
                const size_t n = 1 + random() % std::min<size_t>(size - at, 64);
                in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
            }
            break;
        case 5: {  // random bytes inserted
            const size_t at = size == 0 ? 0 : random() % (size + 1);
            const size_t n = 1 + random() % 16;
            Input bytes(n);
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(random());
            }
            in.insert(in.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
            break;
        }
        case 6:  // a piece of another input copied over
            if (!corpus.empty() && size != 0) {
                const Input& other = corpus[random() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = random() % other.size();
                    const size_t at = random() % size;
                    const size_t n = std::min(std::min(other.size() - from, size - at), size_t{1} + random() % 64);
                    std::memcpy(in.data() + at, other.data() + from, n);
                }
            }
            break;
        default:  // cut short
            if (size > 1) {
                in.resize(random() % size);
            }
            break;
        }
    }
}

std::string g_currentPath;

void RunOne(const Input& in)
{
    if (FILE* out = std::fopen(g_currentPath.c_str(), "wb")) {
        if (!in.empty()) {
            (void)std::fwrite(in.data(), 1, in.size(), out);
        }
        std::fclose(out);
    }
    (void)LLVMFuzzerTestOneInput(in.empty() ? nullptr : in.data(), in.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        (void)LLVMFuzzerInitialize(&argc, &argv);
    }
    long seconds = 10;
    long runs = -1;
    unsigned seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::strtol(arg.c_str() + 16, nullptr, 10);
        } else if (arg.rfind("-runs=", 0) == 0) {
            runs = std::strtol(arg.c_str() + 6, nullptr, 10);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = static_cast<unsigned>(std::strtoul(arg.c_str() + 6, nullptr, 10));
        } else if (!arg.empty() && arg[0] != '-') {
            paths.push_back(arg);
        }
    }
    const char* slash = std::strrchr(argv[0], '/');
    g_currentPath = std::string("./fuzz-") + (slash != nullptr ? slash + 1 : argv[0]) + "-current";

    std::vector<Input> corpus;
    g_seeds = &corpus;
    KrelFuzzSeeds(AddSeed);
    for (const std::string& path : paths) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            RunOne(ReadFile(path));  // a kept input, run once as it is
            return 0;
        }
        AddFolder(path, corpus);
    }
    if (corpus.empty()) {
        corpus.emplace_back();
    }
    for (const Input& in : corpus) {
        RunOne(in);
    }
    std::mt19937 random(seed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long done = 0;
    while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < until) {
        Input in = corpus[random() % corpus.size()];
        Mutate(in, corpus, random);
        RunOne(in);
        ++done;
    }
    std::printf("%s: %ld mutated inputs over %zu seeds, no fault\n", argv[0], done, corpus.size());
    unlink(g_currentPath.c_str());
    return 0;
}
