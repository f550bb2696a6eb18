// The command processor's test fixture: GPU memory of host bytes, command
// streams, and the job descriptors the tests emit.
#ifndef PLATFORM_KMD_TESTS_CP_TEST_SUPPORT_H
#define PLATFORM_KMD_TESTS_CP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/tsd.h"
#include "umd/desc/vib.h"

namespace CpTestSupport {

using namespace Core::CQ;

// Storage aligned to its own 64 KiB, as GPU blocks are aligned: fields that
// keep an address in coarse units (filter tables in 128-byte ones) then
// name the block's bytes exactly wherever the host heap puts it, and the
// block never straddles a 4 GiB window.
template <typename T>
struct BlockAligned {
    using value_type = T;
    static constexpr std::align_val_t ALIGNMENT{1 << 16};
    BlockAligned() = default;
    template <typename U>
    BlockAligned(const BlockAligned<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT)); }
    void deallocate(T* p, size_t) { ::operator delete(p, ALIGNMENT); }
    bool operator==(const BlockAligned&) const { return true; }
};

// GPU memory for the command processor: a host block whose CPU addresses
// stand for GPU addresses, as with same-VA memory.
struct Memory {
    std::vector<uint8_t, BlockAligned<uint8_t>> block = std::vector<uint8_t, BlockAligned<uint8_t>>(1 << 16, 0);
    uint64_t Base() const { return reinterpret_cast<uint64_t>(block.data()); }
    Kmd::CpMemory View()
    {
        return {this, [](void* user, uint64_t address, uint64_t size) -> uint8_t* {
                    Memory* m = static_cast<Memory*>(user);
                    const uint64_t base = m->Base();
                    if (address < base || address - base > m->block.size() || size > m->block.size() - (address - base)) {
                        return nullptr;
                    }
                    return m->block.data() + (address - base);
                }};
    }
};

struct Stream {
    std::vector<uint32_t> words;
    template <typename A>
    Stream& Add(const A& a)
    {
        for (uint32_t w : a) {
            words.push_back(w);
        }
        return *this;
    }
    Stream& Word(uint32_t w)
    {
        words.push_back(w);
        return *this;
    }
};

class CpTest : public ::testing::Test {
protected:
    // Places the stream at `offset` of the memory and runs it.
    bool Run(const Stream& s, uint64_t offset = 0x8000)
    {
        memcpy(mem.block.data() + offset, s.words.data(), s.words.size() * 4);
        return cp.Run(mem.Base() + offset, static_cast<uint32_t>(s.words.size()), view);
    }
    uint64_t TcmWord(uint32_t i) const
    {
        uint64_t w;
        memcpy(&w, cp.Tcm() + 8 * i, 8);
        return w;
    }
    Memory mem;
    Kmd::CpMemory view = mem.View();
    Kmd::CommandProcessor cp;
};

// Writes a job header at `offset` of the memory.
inline GpuJdh* Header(Memory& mem, uint64_t offset, GpuJdhJobType type, unsigned index, unsigned dep1 = 0, bool barrier = false)
{
    GpuJdh* h = reinterpret_cast<GpuJdh*>(mem.block.data() + offset);
    memset(h, 0, 32);
    GpuJdhSetJobType(h, type);
    GpuJdhSetJobIndex(h, index);
    DescLayout::Store<DescLayout::Jdh::JobDependencyIndex1>(h, dep1);
    GpuJdhSetJobBarrier(h, barrier ? GPU_JDH_JOB_BARRIER_SET : GPU_JDH_JOB_BARRIER_NONE);
    return h;
}

// Where the records a binning or compute job reads lie in the memory.
namespace At {
constexpr uint64_t DCD = 0xA000;
constexpr uint64_t DYD = 0xA040;
constexpr uint64_t DSC = 0xA100;
constexpr uint64_t RMU = 0xA200;
constexpr uint64_t BINDLESS = 0xA240;
constexpr uint64_t TSD = 0xA280;
constexpr uint64_t PSO = 0xA300;
constexpr uint64_t BINNING_VB = 0xA600;
constexpr uint64_t RENDERING_VB = 0xA700;
constexpr uint64_t CSD = 0xA800;
}  // namespace At

inline uint32_t Low(const Memory& mem, uint64_t offset)
{
    return static_cast<uint32_t>((mem.Base() + offset) & 0xFFFFFFFFU);
}

// A draw-call descriptor naming every record, and a pipeline state whose
// binning pass maps its two slots to bindings 0 and 2 (a table of three)
// and whose rendering pass maps its one slot to binding 1 (two).
inline void DrawRecords(Memory& mem)
{
    using namespace DescLayout;
    uint8_t* dcd = mem.block.data() + At::DCD;
    memset(dcd, 0, Dcd::BYTES);
    Store<Dcd::DydPtr>(dcd, Low(mem, At::DYD));
    Store<Dcd::DescrTblPtr>(dcd, Low(mem, At::DSC));
    Store<Dcd::RmuPtr>(dcd, Low(mem, At::RMU));
    Store<Dcd::BindlessPtr>(dcd, Low(mem, At::BINDLESS));
    Store<Dcd::TsdPtr>(dcd, Low(mem, At::TSD));
    Store<Dcd::PsoPtr>(dcd, Low(mem, At::PSO));
    Store<Dcd::BinningVtxBufStPtr>(dcd, Low(mem, At::BINNING_VB));
    Store<Dcd::RenderingVtxBufStPtr>(dcd, Low(mem, At::RENDERING_VB));
    uint8_t* pso = mem.block.data() + At::PSO;
    memset(pso, 0, Pso::BYTES);
    uint8_t mapping[Vbm::BITS / 8] = {};
    Store<Vbm::VibVb<0>>(mapping, 0U);
    Store<Vbm::VibVb<1>>(mapping, 2U);
    Store<Pso::NumBinningVib>(pso, 2U);
    Store<Pso::BinningVbMapping>(pso, GetBits(mapping, 0, Vbm::BITS));
    memset(mapping, 0, sizeof(mapping));
    Store<Vbm::VibVb<0>>(mapping, 1U);
    Store<Pso::NumRenderingVib>(pso, 1U);
    Store<Pso::RenderingVbMapping>(pso, GetBits(mapping, 0, Vbm::BITS));
}

inline GpuJdh* Binning(Memory& mem, uint64_t offset, unsigned index, unsigned dep1 = 0)
{
    DrawRecords(mem);
    GpuJdh* h = Header(mem, offset, GPU_JDH_JOB_TYPE_BINNING, index, dep1);
    memset(reinterpret_cast<uint8_t*>(h) + 32, 0, DescLayout::Bjd::BYTES - 32);
    DescLayout::Store<DescLayout::Bjd::DcdPtr>(h, Low(mem, At::DCD));
    return h;
}

inline GpuJdh* Compute(Memory& mem, uint64_t offset, unsigned index, unsigned dep1 = 0)
{
    using namespace DescLayout;
    GpuJdh* h = Header(mem, offset, GPU_JDH_JOB_TYPE_COMPUTE, index, dep1);
    memset(reinterpret_cast<uint8_t*>(h) + 32, 0, Cjd::BYTES - 32);
    Store<Cjd::CsdPtr>(h, Low(mem, At::CSD));
    Store<Cjd::TsdPtr>(h, Low(mem, At::TSD));
    Store<Cjd::RmuPtr>(h, Low(mem, At::RMU));
    Store<Cjd::BindlessPtr>(h, Low(mem, At::BINDLESS));
    return h;
}

}  // namespace CpTestSupport

#endif
