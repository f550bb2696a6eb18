// The command area: 3,328 bytes of current descriptor state in the command
// processor's memory, in sub-areas with one change bit each.  Before a job
// is emitted the changed sub-areas of its area are stored to fresh command
// memory and the pointers linking them are rewritten.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_AREA_H
#define UMD_VULKAN_CMDBUF_COMMAND_AREA_H

#include <array>
#include <cstdint>

#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/sbd.h"

namespace Core {

constexpr uint32_t COMMAND_AREA_BYTES = 3328;
constexpr uint32_t COMMAND_AREA_SUB_AREAS = 19;
constexpr uint32_t NO_POINTER = UINT32_MAX;

// Bit positions in the area of the pointers that link stored copies.
namespace CommandAreaPointer {
constexpr uint32_t DCD_BIT = 1536;     // the draw-call descriptor of the binning area
constexpr uint32_t SSDCD_BIT = 8704;   // the subpass-shading draw-call descriptor
constexpr uint32_t CJD_BIT = 5632;
// Draw-call descriptor pointer offsets from its start.
constexpr uint32_t DCD_DYD_PTR = 128;
constexpr uint32_t DCD_DESCR_TBL_PTR = 160;
constexpr uint32_t DCD_BINDLESS_PTR = 224;
}  // namespace CommandAreaPointer

// One sub-area: how it is stored alone and the 32-bit pointer field (a bit
// position in the area) that names its stored copy; the root has none.
struct SubAreaInfo {
    uint32_t alignment;
    uint32_t offset;
    uint32_t size;
    uint32_t pointerBit;
};

// An area: its first change bit, its sub-areas and a closing row holding
// the area's end offset.
struct CommandAreaDesc {
    uint32_t base;
    uint32_t count;
    std::array<SubAreaInfo, 6> rows;
};

constexpr CommandAreaDesc BCA_AREA = {
    0,
    5,
    {{{64, 0, 192, NO_POINTER},
      {64, 192, 64, DescLayout::Bjd::DcdPtr::offset},
      {32, 256, DescLayout::Bindless::BYTES, CommandAreaPointer::DCD_BIT + CommandAreaPointer::DCD_BINDLESS_PTR},
      {32, 320, DescLayout::Dsc::BYTES, CommandAreaPointer::DCD_BIT + CommandAreaPointer::DCD_DESCR_TBL_PTR},
      {64, 512, 192, CommandAreaPointer::DCD_BIT + CommandAreaPointer::DCD_DYD_PTR},
      {64, 704, 0, NO_POINTER}}}};

constexpr CommandAreaDesc CCA_AREA = {
    5,
    3,
    {{{64, 704, 128, NO_POINTER},
      {32, 800, DescLayout::Csd::BYTES, CommandAreaPointer::CJD_BIT + DescLayout::Cjd::CsdPtr::offset},
      {32, 832, DescLayout::Bindless::BYTES, CommandAreaPointer::CJD_BIT + DescLayout::Cjd::BindlessPtr::offset},
      {64, 896, 0, NO_POINTER},
      {},
      {}}}};

constexpr CommandAreaDesc SSCA_AREA = {
    11,
    3,
    {{{64, 1088, 64, NO_POINTER},
      {32, 1152, DescLayout::Dsc::BYTES, CommandAreaPointer::SSDCD_BIT + CommandAreaPointer::DCD_DESCR_TBL_PTR},
      {32, 1344, DescLayout::Bindless::BYTES, CommandAreaPointer::SSDCD_BIT + CommandAreaPointer::DCD_BINDLESS_PTR},
      {64, 1408, 0, NO_POINTER},
      {},
      {}}}};

// An area's first change bit is its root's bit, and its change bits are
// those of its sub-areas.
constexpr uint32_t AreaDirtyBits(const CommandAreaDesc& area)
{
    return ((1U << area.count) - 1U) << area.base;
}
static_assert(AreaDirtyBits(BCA_AREA) == (CommandAreaDirty::DRAW_TABLES | CommandAreaDirty::DYD));
static_assert(AreaDirtyBits(CCA_AREA) ==
              (CommandAreaDirty::CJD | CommandAreaDirty::CSD | CommandAreaDirty::COMP_BINDLESS));
static_assert(AreaDirtyBits(SSCA_AREA) == CommandAreaDirty::SUBPASS_SHADING);

// The stores one job needs: at most one per sub-area.
struct StoreToMemInfos {
    struct Entry {
        uint32_t offset;
        uint32_t size;
        uint64_t address;
    };
    // Only the first `count` are ever read: a draw need not clear them all.
    std::array<Entry, COMMAND_AREA_SUB_AREAS> entries;
    uint32_t count = 0;

    void Clear() { count = 0; }
    // False, with nothing written, when every entry is taken.
    bool Append(uint32_t offset, uint32_t size, uint64_t address)
    {
        if (count >= entries.size()) {
            return false;
        }
        entries[count++] = {offset, size, address};
        return true;
    }
};

}  // namespace Core

#endif
