// The FCP unit's built-in programs as the model runs them.  A program job
// names its command record, constant-buffer entries, package commands and
// output commands; the unit copies the packages back to back into its own
// TCM, runs the program its type selects over them and copies each output
// back to GPU memory.  The programs with a plain memory effect that the
// driver relies on are performed: the copy of query results, the sum of an
// occlusion query's per-cluster counters, the patch of a compute job
// from indirect dispatch parameters, the counters of a geometry draw's
// compute passes and the vertex count of the draw binning their output
// (as far as they follow from its counts) and the advance
// of the transform-feedback windows after a draw.  Any other program
// completes without an effect, once its command data was found in mapped
// memory.
//
// Everything is read through the layouts the driver writes it with.
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/cjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/jdh.h"
#include "umd/desc/xfb_state_block.h"

namespace Kmd {

namespace {

namespace Program = DescLayout::FcpProgram;

constexpr uint32_t UNIT = Program::UNIT;
// The packages of one job: NumPackCmd is 9 bits wide.
constexpr uint32_t MAX_PACKAGES = 1U << DescLayout::Fcp::_Fcp::NumPackCmd::width;

// The unit's TCM while one program runs, and where each package landed.
struct ProgramRun {
    std::vector<uint8_t> tcm;
    std::vector<uint32_t> packageAt;
    std::vector<uint32_t> packageBytes;

    // A package of at least `bytes` bytes: its TCM bytes, else null.
    uint8_t* Package(uint32_t k, uint32_t bytes)
    {
        if (k >= packageAt.size() || packageBytes[k] < bytes) {
            return nullptr;
        }
        return tcm.data() + packageAt[k];
    }
};

uint64_t Word64(const uint8_t* at)
{
    uint64_t value = 0;
    memcpy(&value, at, 8);
    return value;
}

// A result value of `width` bytes; a 32-bit one saturates, as the host
// copy of results does.
void PutValue(uint8_t* at, uint64_t value, uint32_t width)
{
    if (width == 8) {
        memcpy(at, &value, 8);
        return;
    }
    const uint32_t narrow = value > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(value);
    memcpy(at, &narrow, 4);
}

// Program 2: for each query, its result values (written when the query is
// available or partial results are asked for) and, unless left out, its
// availability, into the result area.  The destination's bytes, when
// packed as a fourth package, are the result area's starting contents, so
// what is not written keeps its value.
bool CopyQueryResults(ProgramRun& run)
{
    using namespace DescLayout::FcpProgram;
    const uint8_t* p = run.Package(0, UNIT);
    const uint8_t* q = run.Package(1, UNIT);
    if (p == nullptr || q == nullptr || run.packageAt.size() < 3) {
        return false;
    }
    const uint64_t count = DescLayout::Load<CopyQuery::Count>(p);
    const uint64_t dstOffset = DescLayout::Load<CopyQuery::DstOffset>(p);
    const uint64_t srcOffset = DescLayout::Load<CopyQuery::SrcOffset>(p);
    const uint32_t width = DescLayout::Load<CopyQuery::ResultIs32Bit>(p) != 0 ? 4 : 8;
    const bool withAvailability = DescLayout::Load<CopyQuery::WithoutAvailability>(p) == 0;
    const bool partial = DescLayout::Load<CopyQuery::PartialResults>(p) != 0;
    const uint64_t sourceValues = DescLayout::Load<CopyQuery::SourceValues>(p);
    const uint64_t dstStride = DescLayout::Load<CopyQueryStride::DstStride>(q);
    uint64_t values = DescLayout::Load<CopyQueryStride::ResultValues>(q);
    uint64_t srcStride = DescLayout::Load<CopyQueryStride::SrcStride>(q);
    if (values == 0) {
        values = sourceValues > 1 ? sourceValues - 1 : 1;
    }
    if (srcStride == 0) {
        srcStride = sourceValues * 8;
    }
    if (sourceValues == 0 || values > sourceValues) {
        return false;
    }
    const uint64_t resultArea = RESULT_TCM_UNIT * UNIT;
    if (resultArea > run.tcm.size()) {
        return false;
    }
    if (run.packageAt.size() > 3) {
        const uint64_t bytes = std::min<uint64_t>(run.packageBytes[3], run.tcm.size() - resultArea);
        memmove(run.tcm.data() + resultArea, run.tcm.data() + run.packageAt[3], bytes);
    }
    const uint64_t source = run.packageAt[2];
    const uint64_t sourceEnd = source + run.packageBytes[2];
    const uint64_t perQuery = width * (values + (withAvailability ? 1 : 0));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = source + srcOffset + i * srcStride;
        const uint64_t to = resultArea + dstOffset + i * dstStride;
        // A package shorter than its queries, or a result area too small
        // for them, is the driver's mistake: the unit would read or write
        // past them.
        if (from + sourceValues * 8 > sourceEnd || to + perQuery > run.tcm.size()) {
            return false;
        }
        const uint8_t* slot = run.tcm.data() + from;
        const bool available = Word64(slot + (sourceValues - 1) * 8) != 0;
        uint8_t* out = run.tcm.data() + to;
        if (available || partial) {
            for (uint64_t v = 0; v < values; ++v) {
                PutValue(out + v * width, Word64(slot + v * 8), width);
            }
        }
        if (withAvailability) {
            PutValue(out + values * width, available ? 1 : 0, width);
        }
    }
    return true;
}

// Program 7: the per-cluster counters summed into the query's result, which
// is then available.
bool SumOcclusion(ProgramRun& run)
{
    using namespace DescLayout::FcpProgram;
    const uint8_t* p = run.Package(0, UNIT);
    if (p == nullptr) {
        return false;
    }
    const uint64_t clusters = DescLayout::Load<OcclusionSum::GpcCount>(p);
    const uint8_t* counters = run.Package(1, static_cast<uint32_t>(std::min<uint64_t>(clusters * 8, UINT32_MAX)));
    const uint64_t resultArea = RESULT_TCM_UNIT * UNIT;
    if (counters == nullptr || resultArea + 2 * 8 > run.tcm.size()) {
        return false;
    }
    uint64_t sum = 0;
    for (uint64_t c = 0; c < clusters; ++c) {
        sum += Word64(counters + c * 8);
    }
    PutValue(run.tcm.data() + resultArea, sum, 8);
    PutValue(run.tcm.data() + resultArea + 8, 1, 8);
    return true;
}

// Program 4: the compute job's dimensions rewritten for the group counts
// of the indirect parameters, its local size kept; a count of 0 turns the
// job into a null job, which completes without running.
bool PatchDispatch(ProgramRun& run)
{
    using namespace DescLayout::FcpProgram;
    namespace Cjd = DescLayout::Cjd;
    constexpr uint32_t jobFirst = DispatchIndirect::JOB_UNIT * UNIT;
    constexpr uint32_t jobBytes = DispatchIndirect::JOB_UNITS * UNIT;
    const uint8_t* p = run.Package(0, UNIT);
    uint8_t* job = run.Package(1, jobBytes);
    if (p == nullptr || job == nullptr) {
        return false;
    }
    const uint64_t offset = DescLayout::Load<DispatchIndirect::IndirectOffset>(p);
    const uint8_t* parameters =
        run.Package(2, static_cast<uint32_t>(std::min<uint64_t>(offset + DispatchIndirect::PARAMETER_BYTES, UINT32_MAX)));
    if (parameters == nullptr) {
        return false;
    }
    unsigned counts[3] = {};
    memcpy(counts, parameters + offset, sizeof(counts));

    // The job's bytes at their own offsets, so that its layout reads them.
    uint8_t image[jobFirst + jobBytes] = {};
    memcpy(image + jobFirst, job, jobBytes);
    if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0) {
        DescLayout::Store<DescLayout::Jdh::JobType>(image, GPU_JDH_JOB_TYPE_NULL);
    } else {
        const uint64_t ySplit = DescLayout::Load<Cjd::WorkgroupYsplit>(image);
        const uint64_t zSplit = DescLayout::Load<Cjd::WorkgroupZsplit>(image);
        const uint64_t end = DescLayout::Load<Cjd::EndInvocationId>(image);
        if (zSplit < ySplit) {
            return false;
        }
        const unsigned local[3] = {
            static_cast<unsigned>((end & DescLayout::LowMaskOf(static_cast<unsigned>(ySplit))) + 1),
            static_cast<unsigned>(((end >> ySplit) & DescLayout::LowMaskOf(static_cast<unsigned>(zSplit - ySplit))) + 1),
            static_cast<unsigned>((end >> zSplit) + 1)};
        Gpu::ComputeShape shape{};
        // Counts whose bits do not fit the dimensions word cannot be run.
        if (!Gpu::GetComputeShape(local, counts, shape) ||
            shape.jobZsplit + Utils::Pow2U32CeilLog2(counts[2]) > Cjd::MAX_DIMENSION_BITS) {
            return false;
        }
        DescLayout::Store<Cjd::JobDimensions>(image, shape.jobDimensions);
        DescLayout::Store<Cjd::WorkgroupYsplit>(image, shape.workgroupYsplit);
        DescLayout::Store<Cjd::WorkgroupZsplit>(image, shape.workgroupZsplit);
        DescLayout::Store<Cjd::JobXsplit>(image, shape.jobXsplit);
        DescLayout::Store<Cjd::JobYsplit>(image, shape.jobYsplit);
        DescLayout::Store<Cjd::JobZsplit>(image, shape.jobZsplit);
        DescLayout::Store<Cjd::EndInvocationId>(image, shape.endInvocationId);
    }
    memcpy(job, image + jobFirst, jobBytes);
    return true;
}

// Program 10: the transform-feedback state block advanced by the
// primitives a draw wrote (and the stride record's counters), with the
// limits of the next draw; the block is the first package and the output.
bool PatchXfbPosition(ProgramRun& run)
{
    namespace Xfb = DescLayout::Xfb;
    uint8_t* state = run.Package(0, Xfb::STATE_BYTES);
    const uint8_t* counts = run.Package(1, Xfb::QUERY_BYTES);
    const uint8_t* strides = run.Package(2, Xfb::STRIDE_BYTES);
    if (state == nullptr || counts == nullptr || strides == nullptr) {
        return false;
    }
    (void)Xfb::PatchState(state, counts, Xfb::ReadStrides(strides), false);
    return true;
}

// Program 5: a geometry draw's pass counters, rewritten in its output
// record (the third package, which the job also writes back) from the
// input record and the primitives the pre-binning pass made.  The
// primitives per instance are the count shared out over the instances (0
// without instances).  With an output table (a nonzero table word: the
// vertices each output primitive is given room for, per output vertex of
// the stage), the draw that bins the pass's output takes as its vertex
// count every primitive's room: maximum output vertices x table word x
// primitives made, saturated to 32 bits.  Without one the pass's last
// program writes that count itself, and the word keeps what it holds.
// The work count, the highest thread id and CS3's round count depend on
// how the passes' programs spread their work over threads, which the
// device does not run or know: those words keep what the record holds.
bool PatchGeometryPass(ProgramRun& run)
{
    namespace Pass = DescLayout::FcpProgram::GeometryPass;
    const uint8_t* input = run.Package(0, Pass::INPUT_BYTES);
    const uint8_t* counts = run.Package(1, Pass::COUNTS_BYTES);
    uint8_t* output = run.Package(2, Pass::OUTPUT_BYTES);
    if (input == nullptr || counts == nullptr || output == nullptr) {
        return false;
    }
    const uint64_t instances = DescLayout::Load<Pass::Input::InstanceCount>(input);
    const uint64_t made = DescLayout::Load<Pass::Counts::Made>(counts);
    const uint64_t perInstance = instances == 0 ? 0 : made / instances;
    DescLayout::Store<Pass::Output::PrimitivesPerInstance>(output, std::min<uint64_t>(perInstance, UINT32_MAX));
    const uint64_t table = DescLayout::Load<Pass::Input::TableWord>(input);
    if (table != 0) {
        // Both factors are 32-bit: their product fits, and a count past
        // 32 bits saturates rather than wrapping into a small one.
        const uint64_t room = DescLayout::Load<Pass::Input::MaxVertices>(input) * table;
        const uint64_t vertices = room != 0 && made > UINT32_MAX / room ? uint64_t{UINT32_MAX} : room * made;
        DescLayout::Store<Pass::Output::VertexCount>(output, vertices);
    }
    return true;
}

struct ProgramRow {
    GpuFcpFcpFcpType type;
    bool (*run)(ProgramRun& run);
};

const ProgramRow kPrograms[] = {
    {GPU_FCP_TYPE_COPY_QUERY_RESULTS, CopyQueryResults},
    {GPU_FCP_TYPE_DISPATCH_INDIRECT, PatchDispatch},
    {GPU_FCP_TYPE_GEOMETRY_PATCH, PatchGeometryPass},
    {GPU_FCP_TYPE_OCCLUSION_QUERY, SumOcclusion},
    {GPU_FCP_TYPE_XFB_POSITION_PATCH, PatchXfbPosition},
};

}  // namespace

bool CommandProcessor::RunProgram(CpJob& job, const uint8_t* header, const CpMemory& memory)
{
    using namespace DescLayout;
    namespace Command = Fcp::_Fcp;
    job.fcpProgram = static_cast<uint32_t>(Load<Command::FcpType>(header));
    const uint32_t entries = static_cast<uint32_t>(Load<Command::NumCSharpBufEntries>(header));
    const uint32_t packages = static_cast<uint32_t>(Load<Command::NumPackCmd>(header));
    const uint8_t* command = nullptr;
    const uint8_t* csharp = nullptr;
    const uint8_t* pkc = nullptr;
    const uint8_t* outputs = nullptr;
    const uint64_t commandAddress = Pointer32(job.address, Load<Command::FcpCmdAddr>(header));
    if (!Follow(job, CP_POINTER_FCP_COMMAND, commandAddress, FcpCmd::BYTES, memory, &command) ||
        (entries != 0 && !Follow(job, CP_POINTER_FCP_CSHARP, Pointer32(job.address, Load<Command::CsharpAddr>(header)),
                                 uint64_t{entries} * FcpCsharp::BYTES, memory, &csharp)) ||
        (packages != 0 && !Follow(job, CP_POINTER_FCP_PACKAGES,
                                  Pointer32(job.address, Load<Command::PackCmdAddr>(header)),
                                  uint64_t{packages} * FcpPkc::BYTES, memory, &pkc))) {
        return false;
    }
    const uint32_t outputCount = static_cast<uint32_t>(Load<FcpCmd::NumOutput>(command));
    if (outputCount == 0) {
        return Fail(CP_FAULT_BAD_JOB);
    }
    if (!Follow(job, CP_POINTER_FCP_OUTPUT, Pointer32(commandAddress, Load<FcpCmd::OutputCmdAddr>(command)),
                uint64_t{outputCount} * FcpOutCmd::BYTES, memory, &outputs)) {
        return false;
    }
    const ProgramRow* row = std::find_if(std::begin(kPrograms), std::end(kPrograms),
                                         [&job](const ProgramRow& r) { return r.type == job.fcpProgram; });
    if (row == std::end(kPrograms)) {
        return true;
    }

    // The packages, back to back from TCM byte 0, within the TCM the job
    // declares and the entries they name.
    ProgramRun run;
    run.tcm.assign(static_cast<size_t>(Load<FcpCmd::TotalSize>(command)) * UNIT, 0);
    uint64_t at = 0;
    for (uint32_t k = 0; k < packages && k < MAX_PACKAGES; ++k) {
        const uint8_t* package = pkc + k * FcpPkc::BYTES;
        const uint64_t index = Load<FcpPkc::Index>(package);
        const uint64_t offset = Load<FcpPkc::Offset>(package);
        const uint64_t units = Load<FcpPkc::Size>(package);
        if (index >= entries) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        const uint8_t* entry = csharp + index * FcpCsharp::BYTES;
        if (offset + units > Load<FcpCsharp::Size>(entry) || at + units * UNIT > run.tcm.size()) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        const uint8_t* input = nullptr;
        if (units != 0 && !Follow(job, CP_POINTER_FCP_INPUT, Load<FcpCsharp::Address>(entry) + offset * UNIT,
                                  units * UNIT, memory, &input)) {
            return false;
        }
        if (units != 0) {
            memcpy(run.tcm.data() + at, input, units * UNIT);
        }
        run.packageAt.push_back(static_cast<uint32_t>(at));
        run.packageBytes.push_back(static_cast<uint32_t>(units * UNIT));
        at += units * UNIT;
    }
    if (at != Load<FcpCmd::InputSize>(command) * UNIT || !row->run(run)) {
        return Fail(CP_FAULT_BAD_JOB);
    }

    for (uint32_t o = 0; o < outputCount; ++o) {
        const uint8_t* output = outputs + o * FcpOutCmd::BYTES;
        const uint64_t destination = Load<FcpOutCmd::DmaOutAddr>(output) * UNIT;
        const uint64_t from = Load<FcpOutCmd::FcpOutputTcmAddr>(output) * UNIT;
        const uint64_t bytes = Load<FcpOutCmd::DmaOutSize>(output) * UNIT;
        if (from + bytes > run.tcm.size()) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        if (bytes == 0) {
            continue;
        }
        if (!Follow(job, CP_POINTER_FCP_DESTINATION, destination, bytes, memory)) {
            return false;
        }
        memcpy(memory.bytes(memory.user, destination, bytes), run.tcm.data() + from, bytes);
    }
    return true;
}

}  // namespace Kmd
