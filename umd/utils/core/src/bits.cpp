// The exported bit counts.
#include "umd/utils/core/bits.h"

extern "C" unsigned int Ctz(unsigned int x)
{
    return x == 0 ? 0U : static_cast<unsigned int>(__builtin_ctz(x));
}

// The popcnt instruction where the processor has it, chosen once at the
// first call.  Not an ifunc (target_clones): its resolver runs while the
// program is relocated, before a sanitizer runtime is up, and crashes an
// instrumented binary at load.
#if defined(__x86_64__) || defined(__i386__)
namespace {
__attribute__((target("popcnt"))) unsigned int PopCountInstruction(unsigned int x)
{
    return static_cast<unsigned int>(__builtin_popcount(x));
}

unsigned int PopCountPortable(unsigned int x)
{
    return static_cast<unsigned int>(__builtin_popcount(x));
}

bool HasPopcntInstruction()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
}
}  // namespace

extern "C" unsigned int PopCount(unsigned int x)
{
    static const bool hasInstruction = HasPopcntInstruction();
    return hasInstruction ? PopCountInstruction(x) : PopCountPortable(x);
}
#else
extern "C" unsigned int PopCount(unsigned int x)
{
    return static_cast<unsigned int>(__builtin_popcount(x));
}
#endif
