// Finding variants and telling active symbols in the compiler's records.
#include <gtest/gtest.h>

#include "umd/vulkan/shader/stage/chunk_records.h"

namespace {

// Covers the two lookups made on compiler records: a linear search for a variant key, and the test
// for an active symbol. The search returns a pointer into the caller's array, the earliest match
// when keys repeat, and null when nothing matches or the count is zero.
TEST(ChunkRecords, FindEbinReturnsTheFirstOfAKey)
{
    cmpbe_chunk_EBIN ebins[3] = {};
    ebins[0].variant = 0x4000;
    ebins[1].variant = 0x8000;
    ebins[2].variant = 0x8000;
    EXPECT_EQ(Core::FindEbin(ebins, 3, 0x8000), &ebins[1]);
    EXPECT_EQ(Core::FindEbin(ebins, 3, 0x4000), &ebins[0]);
    EXPECT_EQ(Core::FindEbin(ebins, 3, 0), nullptr);
    EXPECT_EQ(Core::FindEbin(ebins, 0, 0x4000), nullptr);
    // Only the first count records are looked at.
    EXPECT_EQ(Core::FindEbin(ebins, 1, 0x8000), nullptr);
}

TEST(ChunkRecords, SymbolValidityNeedsALocationAndFlags)
{
    const struct {
        const char* name;
        uint32_t location;
        uint32_t flags;
        bool valid;
    } cases[] = {
        {"assigned and active", 0x10000004, 0x100, true},
        {"location zero is a location", 0, 1, true},
        {"location all ones", 0xFFFFFFFF, 0x100, false},
        {"flags zero", 4, 0, false},
        {"neither", 0xFFFFFFFF, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name and scalar type are the same in each case, so only location and flags can
        // change the answer. All ones marks a missing location; zero is a real one.
        cmpbe_chunk_SYMB symbol = {};
        symbol.name = "named";
        symbol.name_length = 5;
        cmpbe_chunk_scalar scalar = {};
        symbol.type.scalar = &scalar;
        symbol.location = c.location;
        symbol.flags = c.flags;
        EXPECT_EQ(Core::IsValidSymb(symbol), c.valid);
    }
}

}  // namespace
