// The primitive counts of an ordinary binning job and of a geometry draw's
// pre-binning pass, which assembles the application's primitives as an
// ordinary job would.  With its query enabled the job writes, over the
// 16-byte block it names, the primitives its draws make (from their vertex
// or index counts, the Pso's topology and the instances) and the
// primitives it let through to transform feedback: none without transform
// feedback, else as many as its limit allows.
// Each job overwrites the block: the position patch that follows a
// transform-feedback draw adds one draw's counts to its totals.
#include <string.h>

#include <algorithm>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/pso.h"

namespace Kmd {

namespace {

// Bytes of one indirect draw record and of its instance count's place.
constexpr uint64_t INDIRECT_RECORD_BYTES = 16;
constexpr uint64_t INDEXED_INDIRECT_RECORD_BYTES = 20;
constexpr uint64_t INSTANCE_COUNT_BYTE = 4;
constexpr uint64_t COUNTS_BYTES = 16;

uint32_t Read32(const uint8_t* at)
{
    uint32_t value = 0;
    memcpy(&value, at, 4);
    return value;
}

}  // namespace

bool CommandProcessor::CountPrimitives(const CpJob& job, const uint8_t* bjd, const CpMemory& memory)
{
    using namespace DescLayout;
    // The other emulation passes count what their own programs make: that
    // is not known without running them.
    const uint64_t pass = Load<Bjd::ProcessingPass>(bjd);
    if (Load<Bjd::PrimitivesQueryEnable>(bjd) == 0 ||
        (pass != GPU_BJD_PASS_ORDINARY && pass != GPU_BJD_PASS_GEOMETRY_PRE)) {
        return true;
    }
    const uint64_t dcdAddress = Pointer32(job.address, Load<Bjd::DcdPtr>(bjd));
    const uint8_t* dcd = dcdAddress == 0 ? nullptr : memory.bytes(memory.user, dcdAddress, Dcd::BYTES);
    if (dcd == nullptr) {
        return Fail(CP_FAULT_BAD_POINTER, CP_POINTER_DCD);
    }
    const uint64_t psoAddress = Pointer32(dcdAddress, Load<Dcd::PsoPtr>(dcd));
    const uint8_t* pso = psoAddress == 0 ? nullptr : memory.bytes(memory.user, psoAddress, Pso::BYTES);
    if (pso == nullptr) {
        return Fail(CP_FAULT_BAD_POINTER, CP_POINTER_PSO);
    }
    const uint32_t topology = static_cast<uint32_t>(Load<Pso::Topology>(pso));
    // Patches become primitives only once tessellated, which a binning job
    // of its own does not do.
    const auto primitives = [topology](uint32_t vertices, uint32_t instances) -> uint64_t {
        return topology == GPU_PSO_TOPOLOGY_PATCH_LIST
                   ? 0
                   : Core::InternalUniform::GetInputPrimitiveCount(topology, vertices, instances, 0, 0);
    };

    uint64_t made = 0;
    const uint32_t mdiType = static_cast<uint32_t>(Load<Bjd::MdiType>(bjd));
    if (mdiType == GPU_BJD_MDI_DIRECT) {
        made = primitives(static_cast<uint32_t>(Load<Bjd::VertexCount>(bjd)),
                          static_cast<uint32_t>(Load<Bjd::InstanceCount>(bjd)));
    } else {
        uint64_t draws = Load<Bjd::DrawCount>(bjd);
        if (Load<Bjd::DrawCountIndirectEnable>(bjd) != 0) {
            const uint8_t* count = memory.bytes(memory.user, Load<Bjd::DrawCountIndirectBufferPtr>(bjd), 4);
            if (count == nullptr) {
                return Fail(CP_FAULT_BAD_ADDRESS);
            }
            draws = std::min<uint64_t>(draws, Read32(count));
        }
        const uint64_t recordBytes =
            mdiType == GPU_BJD_MDI_INDIRECT_INDEXED ? INDEXED_INDIRECT_RECORD_BYTES : INDIRECT_RECORD_BYTES;
        const uint64_t stride = Load<Bjd::MdiStride>(bjd);
        const uint64_t records = Load<Bjd::MdiBuffer>(bjd);
        for (uint64_t i = 0; i < draws; ++i) {
            const uint8_t* record = memory.bytes(memory.user, records + i * stride, recordBytes);
            if (record == nullptr) {
                return Fail(CP_FAULT_BAD_ADDRESS);
            }
            made += primitives(Read32(record), Read32(record + INSTANCE_COUNT_BYTE));
        }
    }
    const uint64_t written =
        Load<Bjd::TransformFeedbackEnable>(bjd) == 0 ? 0 : std::min<uint64_t>(made, Load<Bjd::MaxXfPrimitive>(bjd));

    const uint64_t blockAddress = Pointer32(job.address, Load<Bjd::PrimitivesQueryResultPtr>(bjd));
    uint8_t* block = blockAddress == 0 ? nullptr : memory.bytes(memory.user, blockAddress, COUNTS_BYTES);
    if (block == nullptr) {
        return Fail(CP_FAULT_BAD_ADDRESS);
    }
    memcpy(block, &made, 8);
    memcpy(block + 8, &written, 8);
    return true;
}

}  // namespace Kmd
