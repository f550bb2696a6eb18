#include "umd/utils/containers/hash_table.h"

#include <algorithm>
#include <iterator>

namespace Utils {

namespace {

// Each about twice the one before, so a growth roughly doubles the buckets.
constexpr uint64_t kPrimes[28] = {
    53ULL,        97ULL,        193ULL,       389ULL,       769ULL,        1543ULL,       3079ULL,
    6151ULL,      12289ULL,     24593ULL,     49157ULL,     98317ULL,      196613ULL,     393241ULL,
    786433ULL,    1572869ULL,   3145739ULL,   6291469ULL,   12582917ULL,   25165843ULL,   50331653ULL,
    100663319ULL, 201326611ULL, 402653189ULL, 805306457ULL, 1610612741ULL, 3221225473ULL, 4294967291ULL,
};

}  // namespace

uint64_t NextPrime(uint64_t n)
{
    const uint64_t* found = std::lower_bound(std::begin(kPrimes), std::end(kPrimes), n);
    return found == std::end(kPrimes) ? kPrimes[27] : *found;
}

}  // namespace Utils
