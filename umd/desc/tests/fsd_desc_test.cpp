// The fragment-stage descriptor's field table and its writes at the
// descriptor's place in a recorded Pso image.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/fsd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/stage_desc.h"

namespace {

// Checking each row against the one before is enough to rule out any overlap: if every row starts
// at or after its predecessor's end, no two rows can share a bit.
TEST(Fsd, FieldsAscendInsideNinetySixBitsAndEveryWriteStaysInItsWord)
{
    const DescLayout::FieldRow* previous = nullptr;
    for (const DescLayout::FieldRow& row : DescLayout::Fsd::kFields) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(row.offset + row.writeWidth, DescLayout::Fsd::BITS);
        // Uses the write width, not the value width, because a write also clears reserved bits
        // behind its field. The check at descriptor-relative offsets also holds at the state bits,
        // since the base 22784 is 356 * 64.
        EXPECT_LE(row.offset % 64 + row.writeWidth, 64u);
        if (previous != nullptr) {
            EXPECT_LE(previous->offset + previous->writeWidth, row.offset) << previous->name;
        }
        previous = &row;
    }
    EXPECT_EQ(DescLayout::Fsd::STATE_BASE_BIT, 22784u);
}

// The image starts as all ones, so both a stored zero and a cleared reserved bit show up, while
// bits that no setter covers stay 1.
TEST(Fsd, WritesLandOnTheDescriptorsBitsOfARecordedImage)
{
    GpuPso image;
    std::memset(image.bytes, 0xFF, sizeof(image.bytes));
    // This encoder gets no payload list, only the image and the state bit its first byte stands
    // for. The setters can therefore take absolute state bits such as 22784.
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, image.bytes, sizeof(image.bytes),
                                                     DescLayout::Pso::STATE_BASE_BIT);
    const unsigned base = GpuPsoGetFsdOffset(DescLayout::Pso::STATE_BASE_BIT);
    ASSERT_EQ(base, 22784u);
    GpuFsdSetFsOnEncode(e, GpuFsdFsOn{0}, base);
    GpuFsdSetTotalSizeEncode(e, 1u, base);              // stored as 0 in bits 4-9
    GpuFsdSetSimdModeEncode(e, GpuFsdSimdMode{1}, base);  // its span clears bits 29-31
    GpuFsdSetNumWs3AttrEncode(e, 0u, base);              // and bit 47
    GpuFsdSetPcEncode(e, 0x12345678u, base);
    const uint8_t* fsd = image.bytes + DescLayout::Pso::Fsd::offset / 8;
    // Bit 0 takes FsOn 0 and bits 4-7 the low part of the stored size 0; bits 1-3 keep the fill,
    // which gives 0x0E. The size's last two bits, 8 and 9, are cleared in the next byte, leaving
    // 0xFC.
    EXPECT_EQ(fsd[0], 0x0E);
    EXPECT_EQ(fsd[1], 0xFC);
    EXPECT_EQ(fsd[3], 0x1F);
    // Bits 42-47 are cleared by the zero count; bits 40 and 41 belong to the neighbouring count
    // and stay set.
    EXPECT_EQ(fsd[5], 0x03);
    // The address starts at bit 64 with its lowest byte first, so 0x78 is in byte 8 and 0x12 in
    // byte 11.
    EXPECT_EQ(fsd[8], 0x78);
    EXPECT_EQ(fsd[11], 0x12);
    EXPECT_EQ(fsd[12], 0xFF) << "the Isd that follows is untouched";
    EXPECT_EQ(DescLayout::Fsd::LodHelpPixel::Pack(GpuFsdLodHelpPixelModeEnable{1}, GpuFsdLodHelpPixelMode{1}), 3u);
}

// A fresh image (all ones, so cleared bits show) with the given words
// replayed at their state bits.
template <size_t N>
std::vector<uint8_t> Replay(const std::array<unsigned int, N>& words)
{
    std::vector<uint8_t> image(sizeof(GpuPso::bytes), 0xFF);
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, image.data(), image.size(),
                                                     DescLayout::Pso::STATE_BASE_BIT);
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> list(host);
    // Each entry takes three words, so N must be a multiple of 3: the six words of the program
    // payload give a count of 2.
    EXPECT_TRUE(list.PushBack(Core::CQ::GetSetDescHeader(static_cast<uint32_t>(N / 3))));
    for (unsigned int w : words) {
        EXPECT_TRUE(list.PushBack(w));
    }
    e.Encode(list);
    return image;
}

// Takes a bit relative to the descriptor and adds the descriptor's place in the image, so callers
// can use the field table's offsets.
uint64_t FsdBits(const std::vector<uint8_t>& image, unsigned bit, unsigned width)
{
    return DescLayout::GetBits(image.data(), DescLayout::Pso::Fsd::offset + bit, width);
}

TEST(Fsd, MinusOneAndWideSlotsKeepTheirValues)
{
    struct Case {
        const char* field;
        // A plain function pointer, so the lambdas in the table can't capture anything; each names
        // the descriptor's base itself.
        void (*write)(Core::PayloadEncoder<2, Core::CommandPayloads>&, unsigned);
        unsigned value;
        unsigned bit;
        // Width in bits of the whole span the write must cover, counted from the start bit above.
        unsigned slot;
        uint64_t stored;
    };
    using E = Core::PayloadEncoder<2, Core::CommandPayloads>;
    const Case cases[] = {
        {"TotalSize 1", [](E& e, unsigned v) { GpuFsdSetTotalSizeEncode(e, v, DescLayout::Fsd::STATE_BASE_BIT); }, 1,
         4, 6, 0},
        {"TotalSize 64", [](E& e, unsigned v) { GpuFsdSetTotalSizeEncode(e, v, DescLayout::Fsd::STATE_BASE_BIT); },
         64, 4, 6, 63},
        // The single-field form covers the mode's four bits: 1 is 0001.
        {"SimdMode", [](E& e, unsigned v) { GpuFsdSetSimdModeEncode(e, GpuFsdSimdMode{v}, DescLayout::Fsd::STATE_BASE_BIT); },
         1, 28, 4, 1},
        {"NumWs1Attr", [](E& e, unsigned v) { GpuFsdSetNumWs1AttrEncode(e, v, DescLayout::Fsd::STATE_BASE_BIT); }, 31,
         32, 5, 31},
        {"NumWs2Attr", [](E& e, unsigned v) { GpuFsdSetNumWs2AttrEncode(e, v, DescLayout::Fsd::STATE_BASE_BIT); }, 31,
         37, 5, 31},
        // Wait station 3 owns six bits: counts up to 63 survive.
        {"NumWs3Attr", [](E& e, unsigned v) { GpuFsdSetNumWs3AttrEncode(e, v, DescLayout::Fsd::STATE_BASE_BIT); }, 63,
         42, 6, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::vector<uint8_t> image(sizeof(GpuPso::bytes), 0xFF);
        E e(nullptr, image.data(), image.size(), DescLayout::Pso::STATE_BASE_BIT);
        // The counter runs on across writes, so it is read just before this one and compared, not
        // expected to be zero.
        const uint64_t overflows = DescLayout::FieldOverflowCount();
        c.write(e, c.value);
        // Each value is one the field holds: no overflow is counted.
        EXPECT_EQ(DescLayout::FieldOverflowCount(), overflows);
        EXPECT_EQ(FsdBits(image, c.bit, c.slot), c.stored);
        // The fill of ones makes a write that runs too far show as a 0 here. For NumWs3Attr this
        // is bit 42 + 6 = 48.
        EXPECT_EQ(FsdBits(image, c.bit + c.slot, 1), 1u) << "the next bit is not the field's";
        EXPECT_EQ(FsdBits(image, c.bit - 1, 1), 1u) << "the bit before is not the field's";
    }
}

TEST(Fsd, TheSetUpArraysCarryTheMergedWordsAtTheirStateBits)
{
    // Entry by entry: state bit, write width and packed value.
    struct Entry {
        unsigned bit;
        unsigned width;
        unsigned value;
    };
    const auto expectEntries = [](const auto& words, std::initializer_list<Entry> entries) {
        // A failed assertion leaves only this lambda, not the test; it keeps the loop below from
        // indexing past the end of the words.
        ASSERT_EQ(words.size(), entries.size() * 3);
        size_t slot = 0;
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.bit);
            const std::array<uint32_t, 3> wanted = Core::CQ::SetDescWords(e.bit, e.width, e.value);
            EXPECT_EQ(words[slot], wanted[0]);
            EXPECT_EQ(words[slot + 1], wanted[1]);
            EXPECT_EQ(words[slot + 2], wanted[2]);
            slot += 3;
        }
    };
    // The value is masked to its field: output size 0x85 keeps 0x05, the
    // mask 0x1FF keeps 0xFF.
    expectEntries(Gpu::BuildFsdOutputPayload(0x85, 0x1FF), {{22784, 1, 1}, {22794, 7, 0x05}, {22804, 8, 0xFF}});
    // Through the merge only bit 0 of the mode survives; the write still
    // spans its four bits.  The control level keeps four bits.
    expectEntries(Gpu::BuildFsdProgramPayload(true, 9), {{22812, 4, 1}, {22844, 4, 9}});
    // Both flags share one two-bit write at descriptor bit 17: the enable is the low bit and the
    // mode the high one, so the values are 1 and then 3.
    expectEntries(Gpu::BuildFsdLodHelpPixelPayload(true, false), {{22801, 2, 1}});
    expectEntries(Gpu::BuildFsdLodHelpPixelPayload(true, true), {{22801, 2, 3}});

    // Replayed, the merged mode stores 0001 exactly as the single field.
    const std::vector<uint8_t> image = Replay(Gpu::BuildFsdProgramPayload(true, 9));
    EXPECT_EQ(FsdBits(image, 28, 4), 1u);
    EXPECT_EQ(FsdBits(image, 60, 4), 9u);
    EXPECT_EQ(FsdBits(image, 52, 8), 0xFFu) << "IbCount is not part of the level's word";
}

// The base lies in the middle of a 64-bit word, so fields that share a word in the descriptor can
// fall into different words of the state. The control level ends at 24572 + 4 = 24576, which is
// 384 * 64, and the address starts the next word.
TEST(Fcsd, EveryFieldAtItsUnalignedBaseIsOneWriteOfItsSlot)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> e(&payloads);
    const unsigned base = DescLayout::Fcsd::STATE_BASE_BIT;
    ASSERT_EQ(base % 64, 32u);
    e.BeginSetDesc(0);
    GpuFcsdSetTotalSizeEncode(e, 64u, base);
    GpuFcsdSetSubtileMaskEncode(e, GpuFcsdSubtileMask{0}, base);
    GpuFcsdSetDynamicProgramControlLevelEncode(e, GpuFcsdDynamicProgramControlLevel{9}, base);
    GpuFcsdSetPcEncode(e, 0xCAFE0040UL, base);
    e.EndSetDesc();
    // One header word, then three words for each of the four setters, 13 in all. Stopping here on
    // a mismatch keeps the reads below in range.
    ASSERT_EQ(words.Size(), 1u + 4 * 3);
    const std::array<std::array<uint32_t, 3>, 4> wanted = {
        Core::CQ::SetDescWords(24546, 6, 63U), Core::CQ::SetDescWords(24554, 6, 0U),
        Core::CQ::SetDescWords(24572, 4, 9U), Core::CQ::SetDescWords(24576, 32, 0xCAFE0040U)};
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(i);
        for (size_t w = 0; w < 3; ++w) {
            // Entry i starts at word 1 + 3 * i, past the header, so the last entry occupies words
            // 10 to 12.
            EXPECT_EQ(words[1 + i * 3 + w], wanted[i][w]);
        }
    }
}

}  // namespace
