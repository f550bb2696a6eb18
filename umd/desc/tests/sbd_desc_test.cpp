// The shader-binding descriptor as bytes: the merged address/count words,
// the in-memory setters, the stage positions of the descriptor area, and
// the resource-mapping counts the same merged form keeps.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "umd/desc/payload_encoder.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"

namespace {

namespace Sbd = DescLayout::Sbd;

std::array<uint32_t, 6> SbdWords(const GpuSbd& sbd)
{
    std::array<uint32_t, 6> words{};
    std::memcpy(words.data(), sbd.bytes, sizeof(sbd.bytes));
    return words;
}

// One descriptor written through a memory encoder at base 0.
template <typename F>
std::array<uint32_t, 6> SbdEncoded(F write)
{
    GpuSbd sbd{};
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder(nullptr, sbd.bytes, sizeof(sbd.bytes), 0);
    write(encoder);
    return SbdWords(sbd);
}

TEST(SbdDesc, MergedWordsHoldAddressOver16AndCountMinusOne)
{
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t count;
        uint32_t word;
    };
    const Case cases[] = {
        {"one entry", 0x12345670, 1, 0x01234567},
        {"sixteen entries", 0x12345670, 16, 0xF1234567},
        // Bits 32 and up of the address are the holder's: the field keeps 28.
        {"above 4 GiB", 0x7FFFFFFF0ULL, 3, 0x2FFFFFFF},
        {"the null table", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned field = static_cast<unsigned>(c.address >> 4);
        EXPECT_EQ(Sbd::Csharp::Pack(field, c.count), c.word);
        // Each of the four groups at its own word of the descriptor.
        const std::array<uint32_t, 6> words = SbdEncoded([&](auto& e) {
            EncUtil::SetDesc<Sbd::Tsharp>(e, Sbd::Tsharp::Pack(field, c.count), 0);
            EncUtil::SetDesc<Sbd::Ssharp>(e, Sbd::Ssharp::Pack(field, c.count), 0);
            EncUtil::SetDesc<Sbd::Csharp>(e, Sbd::Csharp::Pack(field, c.count), 0);
            EncUtil::SetDesc<Sbd::Usharp>(e, Sbd::Usharp::Pack(field, c.count), 0);
        });
        EXPECT_EQ(words, (std::array<uint32_t, 6>{c.word, c.word, c.word, c.word, 0, 0}));
    }
}

TEST(SbdDesc, PackedGroupsAndTheFormBitKeepTheRestOfTheDescriptor)
{
    const std::array<uint32_t, 6> words = SbdEncoded([](auto& e) {
        EncUtil::SetDesc<Sbd::UsharpPacked>(e, 0xA0000010U, 0);
        GpuSbdSetTsharpExpFormEncode(e, 1U, 0);
        // Address 0x1000 / 128 with 64 entries: six count bits at 185.
        EncUtil::SetDesc<Sbd::Afsharp>(e, Sbd::Afsharp::Pack(0x20, 64), 0);
    });
    EXPECT_EQ(words, (std::array<uint32_t, 6>{0, 0, 0, 0xA0000010U, 0, 0x80000000U | 63U << 25 | 0x20}));
}

TEST(SbdDesc, InMemorySettersTouchOnlyTheirField)
{
    GpuSbd sbd;
    std::memset(sbd.bytes, 0xFF, sizeof(sbd.bytes));
    GpuSbdSetCsharpAddr(&sbd, 0x0123456);
    GpuSbdSetCsharpCount(&sbd, 2);
    GpuSbdSetUsharpAddr(&sbd, 0);
    GpuSbdSetUsharpCount(&sbd, 16);
    EXPECT_EQ(SbdWords(sbd), (std::array<uint32_t, 6>{0xFFFFFFFF, 0xFFFFFFFF, 0x10123456, 0xF0000000, 0xFFFFFFFF,
                                                   0xFFFFFFFF}));
}

TEST(SbdDesc, StagePositionsOfTheDescriptorArea)
{
    EXPECT_EQ(GpuDscGetVsSbdOffset(2560), 2560u);
    EXPECT_EQ(GpuDscGetFsSbdOffset(2560), 2752u);
    EXPECT_EQ(GpuDscGetBvsSbdOffset(2560), 3136u);
    EXPECT_EQ(GpuDscGetTcsSbdOffset(2560), 3520u);
    EXPECT_EQ(GpuDscGetTesSbdOffset(2560), 3712u);
}

// The resource-mapping block's counts keep seven bits in their byte: a
// table of 128 entries is held as 127, the largest a count holds, in both
// write forms; 129 entries (a stored 128) do not fit, which debug builds
// count.
TEST(SbdDesc, AResourceMappingTableOf128EntriesIsHeldAs127)
{
    uint8_t rmu[DescLayout::Rmu::BYTES] = {};
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder(nullptr, rmu, sizeof(rmu), 0);
    const uint64_t misfits = DescLayout::FieldOverflowCount();
    GpuRmuSetMergedEncode<DescLayout::Rmu::VsRmuCount>(encoder, 128U, 0);
    GpuRmuSetMergedEncode<DescLayout::Rmu::FsRmuCount>(encoder, 1U, 0);
    GpuRmuSetTcsRmuCountEncode(encoder, 128U, 0);
    EXPECT_EQ(rmu[1], 127u);
    EXPECT_EQ(rmu[4], 127u);
    EXPECT_EQ(rmu[5], 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rmu::VsRmuCount>(rmu), 127u);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits);
#ifndef NDEBUG
    GpuRmuSetTcsRmuCountEncode(encoder, 129U, 0);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits + 1);
    GpuRmuSetMergedEncode<DescLayout::Rmu::FsRmuCount>(encoder, 129U, 0);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits + 2);
#endif
}

// An address slot keeps a table's 16-byte unit in its low 28 bits; either
// write form writes the whole 32-bit slot, its top four bits 0, and a unit
// past 28 bits is a misfit that debug builds count.
TEST(SbdDesc, AResourceMappingAddressTakesTheLow28BitsOfItsSlot)
{
    namespace R = DescLayout::Rmu;
    uint8_t rmu[R::BYTES];
    std::memset(rmu, 0xFF, sizeof(rmu));
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder(nullptr, rmu, sizeof(rmu), 0);
    const uint64_t misfits = DescLayout::FieldOverflowCount();
    GpuRmuSetTcsRmuAddrEncode(encoder, 0x0ABCDEF1U, 0);
    GpuRmuSetMergedEncode<R::FsRmuAddr>(encoder, 0x0ABCDEF1U, 0);
    const uint8_t expected[] = {0xF1, 0xDE, 0xBC, 0x0A};
    EXPECT_EQ(std::memcmp(rmu + R::TcsRmuAddr::offset / 8, expected, sizeof(expected)), 0);
    EXPECT_EQ(std::memcmp(rmu + R::FsRmuAddr::offset / 8, expected, sizeof(expected)), 0);
    EXPECT_EQ(rmu[R::TesRmuAddr::offset / 8], 0xFFu) << "the next slot is untouched";
    EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits);
#ifndef NDEBUG
    GpuRmuSetTcsRmuAddrEncode(encoder, 0x1ABCDEF1U, 0);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits + 1);
#endif
}

}  // namespace
