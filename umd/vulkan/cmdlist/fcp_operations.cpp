/*
 * Turns the parameters of several GPU-side operations into FCP program jobs. Each operation
 * describes its job in a ProgramLayout: the memory entries to read, the packages that select parts
 * of them as input, and the output range written back from TCM. BuildProgram checks the sizes,
 * then allocates the entries, packages and output command in that order and leaves their addresses
 * in the builder's config, which EmitFcp encodes. The query copy splits its work into a chain of
 * such jobs, while the bin sort runs the steps itself because it also emits a DMA job that
 * completes one entry.
 */
#include "umd/vulkan/cmdlist/fcp_operations.h"

#include "umd/desc/fcp_program.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"

namespace Core::Fcp {

namespace {

namespace Program = DescLayout::FcpProgram;

constexpr uint64_t UNIT = Program::UNIT;
// The query copy fills all four entries and, when it reads the destination back, all four
// packages. A layout that needs more has to raise these limits first.
constexpr uint32_t MAX_ENTRIES = 4;
constexpr uint32_t MAX_PACKAGES = 4;

uint64_t Units(uint64_t bytes)
{
    // Rounds up, so 16 bytes make one unit, 17 make two and 0 make none. Sizes divided by UNIT
    // directly elsewhere round down instead.
    return Utils::DivCeil(bytes, UNIT);
}

uint64_t AlignDown(uint64_t address)
{
    // The mask relies on UNIT being a power of two: 0x1238 becomes 0x1230.
    return address & ~(UNIT - 1);
}

// Everything one program job lays out: its parameter blocks, which become
// its first entries, the entries, the packages, the TCM it declares and
// its one output.  Sizes are kept wide so that a size too big for its field
// is seen, not wrapped.
struct ProgramLayout {
    struct Entry {
        uint64_t address;
        uint64_t units;
    };
    struct Package {
        // Position in the entry array of the entry this package reads from.
        uint64_t index;
        // Where the package starts within its entry, in units; the bin sort uses it to pass over
        // leading data.
        uint64_t offset;
        uint64_t units;
    };

    // Adds up the packages, not the entries, since an entry may be larger than the part that is
    // loaded. Layouts also use the sum to place their output behind the input, so it must be
    // called after the packages are set.
    uint64_t InputUnits() const
    {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < packageCount; ++k) {
            sum += packages[k].units;
        }
        return sum;
    }

    uint8_t params[2][Program::PARAMETER_BYTES] = {};
    uint32_t paramCount = 0;
    // The first paramCount elements may stay empty, because SetupEntries overwrites them with the
    // parameter blocks it allocates. Other entries must follow them.
    Entry entries[MAX_ENTRIES] = {};
    uint32_t entryCount = 0;
    Package packages[MAX_PACKAGES] = {};
    uint32_t packageCount = 0;
    // The whole TCM the program declares; the output range must lie inside it.
    uint64_t totalUnits = 0;
    // Destination byte address. It is divided by UNIT when stored, so it must be unit-aligned.
    uint64_t outAddress = 0;
    uint64_t outTcmUnit = 0;
    uint64_t outUnits = 0;
    // The units the input may take before it meets the program's result.
    uint64_t inputLimit = Program::MAX_TCM_UNITS;
    // The package array, command record and output command come from the
    // memory type's system-cache variant.
    bool sysCache = true;
};

// Logs the size that was too big and returns EC_FAILURE, which sets a layout that cannot fit apart
// from exhausted command memory.
ErrorCode Refuse(const Config& config, const char* what, uint64_t units)
{
    return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "FCP program %u: %s of %llu units does not fit.",
                   static_cast<unsigned>(config.fcpType), what, static_cast<unsigned long long>(units));
}

// The sizes the unit's fields can hold, before anything is allocated.
ErrorCode CheckLayout(const Config& config, const ProgramLayout& layout)
{
    // Later steps narrow these 64-bit sizes to the width of their fields, so a size that is too
    // big has to be caught here. Parameter entries still count 0 units at this point.
    for (uint32_t k = 0; k < layout.entryCount; ++k) {
        if (layout.entries[k].units > Program::MAX_CSHARP_UNITS) {
            return Refuse(config, "an entry", layout.entries[k].units);
        }
    }
    for (uint32_t k = 0; k < layout.packageCount; ++k) {
        const ProgramLayout::Package& package = layout.packages[k];
        if (package.offset > Program::MAX_PACKAGE_UNITS) {
            return Refuse(config, "a package offset", package.offset);
        }
        if (package.units > Program::MAX_PACKAGE_UNITS) {
            return Refuse(config, "a package", package.units);
        }
    }
    // The first limit is the TCM itself; the second is the start of a fixed result area, for
    // layouts that have one, so that loaded input cannot run into it.
    const uint64_t input = layout.InputUnits();
    if (input > Program::MAX_TCM_UNITS || input > layout.inputLimit) {
        return Refuse(config, "the input", input);
    }
    if (layout.totalUnits > Program::MAX_TCM_UNITS) {
        return Refuse(config, "the TCM", layout.totalUnits);
    }
    // Bounding outUnits first keeps the sum small. An output may overlap the input, as the
    // in-place patches do, but may not reach past the declared TCM.
    if (layout.outUnits > Program::MAX_TCM_UNITS || layout.outTcmUnit + layout.outUnits > layout.totalUnits) {
        return Refuse(config, "the output", layout.outUnits);
    }
    return EC_SUCCESS;
}

// The entries, the parameter blocks the first of them name, filled.
ErrorCode SetupEntries(CommandMemAllocator& memory, Config& config, ProgramLayout& layout)
{
    // The counts and pointers go into the config as each step runs, so after a failure it is only
    // partly filled and must not be emitted.
    config.csharpCount = layout.entryCount;
    config.csharp = static_cast<GpuFcpCsharp*>(
        AllocCommandData(memory, layout.entryCount * DescLayout::FcpCsharp::BYTES, false));
    if (config.csharp == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Each block is copied out of the layout into command memory and replaces the entry of the
    // same index, with a size of one unit. This has to come before the loop below, which writes
    // the final addresses and sizes.
    for (uint32_t k = 0; k < layout.paramCount; ++k) {
        void* block = AllocCommandData(memory, Program::PARAMETER_BYTES, false);
        if (block == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        (void)memcpy_s(block, Program::PARAMETER_BYTES, layout.params[k], Program::PARAMETER_BYTES);
        layout.entries[k] = {reinterpret_cast<uint64_t>(block), 1};
    }
    for (uint32_t k = 0; k < layout.entryCount; ++k) {
        GpuFcpCsharpSetAddress(&config.csharp[k], layout.entries[k].address);
        GpuFcpCsharpSetSize(&config.csharp[k], layout.entries[k].units);
    }
    return EC_SUCCESS;
}

ErrorCode SetupPackages(CommandMemAllocator& memory, Config& config, const ProgramLayout& layout)
{
    config.pkcCount = layout.packageCount;
    config.pkc = static_cast<GpuFcpPkc*>(
        AllocCommandData(memory, layout.packageCount * DescLayout::FcpPkc::BYTES, layout.sysCache));
    if (config.pkc == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    for (uint32_t k = 0; k < layout.packageCount; ++k) {
        // CheckLayout has already bounded the offset and size, so these casts lose nothing; the
        // index is a small constant chosen by the layout.
        GpuFcpPkcSetIndex(&config.pkc[k], static_cast<unsigned>(layout.packages[k].index));
        GpuFcpPkcSetOffset(&config.pkc[k], static_cast<unsigned>(layout.packages[k].offset));
        GpuFcpPkcSetSize(&config.pkc[k], static_cast<unsigned>(layout.packages[k].units));
    }
    return EC_SUCCESS;
}

ErrorCode SetupOutput(CommandMemAllocator& memory, Config& config, const ProgramLayout& layout)
{
    config.fcpCmd = static_cast<GpuFcpCmd*>(AllocCommandData(memory, DescLayout::FcpCmd::BYTES, layout.sysCache));
    if (config.fcpCmd == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The input size is read back from the package array, so SetupPackages must have filled
    // config.pkc and pkcCount before this step.
    GpuFcpCmdSetInputSize(config.fcpCmd, Gpu::GetInputSizeInOctaword(config.pkc, config.pkcCount));
    GpuFcpCmdSetTotalSize(config.fcpCmd, layout.totalUnits);
    GpuFcpCmdSetNumOutput(config.fcpCmd, 1);
    GpuFcpCmdSetDmaOutSize(config.fcpCmd, layout.outUnits);
    GpuFcpOutCmd* output =
        static_cast<GpuFcpOutCmd*>(AllocCommandData(memory, DescLayout::FcpOutCmd::BYTES, layout.sysCache));
    if (output == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The destination is stored in units, while the TCM position on the next line is already
    // counted in them.
    GpuFcpOutCmdSetDmaOutAddr(output, layout.outAddress / UNIT);
    GpuFcpOutCmdSetFcpOutputTcmAddr(output, layout.outTcmUnit);
    GpuFcpOutCmdSetDmaOutSize(output, layout.outUnits);
    GpuFcpCmdSetOutputCmdAddr(config.fcpCmd, reinterpret_cast<uint64_t>(output));
    return EC_SUCCESS;
}

// The three steps of a program's Build, after the sizes were checked.
ErrorCode BuildProgram(CommandMemAllocator& memory, Config& config, ProgramLayout& layout)
{
    // The order matters: the checks come before any allocation, and the output step reads the
    // packages. The first failure skips the remaining steps and is returned.
    ErrorCode result = CheckLayout(config, layout);
    if (result == EC_SUCCESS) {
        result = SetupEntries(memory, config, layout);
    }
    if (result == EC_SUCCESS) {
        result = SetupPackages(memory, config, layout);
    }
    if (result == EC_SUCCESS) {
        result = SetupOutput(memory, config, layout);
    }
    return result;
}

// ---- query copy -------------------------------------------------------------------

// 1024 bytes of input less the two parameter blocks and a unit for each of
// the source and destination runs that starts inside a unit.
constexpr uint32_t COPY_QUERY_BUDGET = Program::INPUT_AREA_BYTES - 4 * Program::UNIT;

// Sizes shared by all jobs of one query copy; strides and width are in bytes.
struct CopyShape {
    uint32_t sourceValues;
    uint32_t resultValues;
    uint32_t srcStride;
    uint32_t width;
    // Bytes of one result when results lie without gaps, including the availability value if one
    // is written.
    uint32_t packedStride;
};

// Describes the job for n queries. `src` and `dst` may start inside a unit: the entries and the
// output are aligned down, and the remainders go to the program as offsets in the first parameter
// block.
ProgramLayout CopyQueryLayout(const QueryData& data, const CopyShape& shape, uint32_t n, uint64_t src, uint64_t dst,
                              uint32_t dstStride)
{
    const QueryPoolResultsFormat& format = data.format;
    ProgramLayout layout;
    layout.paramCount = 2;
    uint8_t* p = layout.params[0];
    DescLayout::Store<Program::CopyQuery::Count>(p, n);
    DescLayout::Store<Program::CopyQuery::DstOffset>(p, dst % UNIT);
    DescLayout::Store<Program::CopyQuery::SrcOffset>(p, src % UNIT);
    DescLayout::Store<Program::CopyQuery::ResultIs32Bit>(p, format.resultIs32Bit != 0 ? 1U : 0U);
    DescLayout::Store<Program::CopyQuery::WithoutAvailability>(p, format.withoutAvailability != 0 ? 1U : 0U);
    DescLayout::Store<Program::CopyQuery::PartialResults>(p, format.partialResults != 0 ? 1U : 0U);
    DescLayout::Store<Program::CopyQuery::SourceValues>(p, shape.sourceValues);
    uint8_t* q = layout.params[1];
    DescLayout::Store<Program::CopyQueryStride::DstStride>(q, dstStride);
    DescLayout::Store<Program::CopyQueryStride::ResultValues>(q, shape.resultValues);
    DescLayout::Store<Program::CopyQueryStride::SrcStride>(q, shape.srcStride);

    // The result bytes of the group and the destination bytes around them
    // that the output's whole units cover.
    const uint64_t resultBytes = uint64_t{shape.packedStride} * n;
    // Measured from the aligned-down destination. With dst % 16 = 4 and 24 result bytes, `end` is
    // 28, so the output covers two units and leaves 4 bytes before and 4 after the results.
    const uint64_t end = resultBytes + dst % UNIT;
    const uint64_t outUnits = Units(end);
    const uint64_t srcUnits = Units(src % UNIT + uint64_t{n} * shape.srcStride);
    layout.entryCount = 4;
    layout.entries[2] = {AlignDown(src), srcUnits};
    layout.entries[3] = {AlignDown(dst), outUnits};
    // Packages 0 and 1 are the parameter blocks, one unit each, and package 2 is the source data.
    layout.packages[0] = {0, 0, 1};
    layout.packages[1] = {1, 0, 1};
    layout.packages[2] = {2, 0, srcUnits};
    layout.packageCount = 3;
    // Bytes of the output units the program does not write keep the
    // destination's: they are read in as the result area's start.
    const bool overlay = format.partialResults == 0 || format.resultIs32Bit != 0 || dst % UNIT != 0 || end % UNIT != 0;
    // In the example of 4 + 24 bytes both edges are partial, so the destination's two units are
    // loaded as well. Only an aligned destination and end, with 64-bit partial results, does
    // without this.
    if (overlay) {
        layout.packages[3] = {3, 0, outUnits};
        layout.packageCount = 4;
    }
    layout.totalUnits = Program::RESULT_TCM_UNIT + outUnits;
    layout.outAddress = AlignDown(dst);
    layout.outTcmUnit = Program::RESULT_TCM_UNIT;
    layout.outUnits = outUnits;
    // All packages, the destination's included, must end before the result area.
    layout.inputLimit = Program::RESULT_TCM_UNIT;
    return layout;
}

// ---- bin sort ---------------------------------------------------------------------

// B bins of a slice, the bytes skipped at the start of the bin data and the
// bytes of the slices' bins.
struct BinSortShape {
    // Bytes passed over before the first bin that is loaded.
    uint64_t skipped;
    uint64_t binBytes;
};

BinSortShape BinSortSizes(const BinSortInfo& info)
{
    const uint64_t bins = uint64_t{info.binsXEven} * info.binsYEven;
    // Adding 16 bins less one byte and masking rounds one slice's 8-byte bins up to a multiple of
    // 128. For 20 bins, 36 * 8 - 1 = 287 becomes 256; for 16 bins, 255 becomes 128.
    return BinSortShape{((bins + 16) * 8 - 1) & ~uint64_t{127}, bins * info.slices * 8};
}

// Bytes of the bin-data address the DMA job copies into an entry.
constexpr uint64_t BIN_DATA_ADDRESS_BYTES = 6;

}  // namespace

// ---- CopyQueryPoolResults ---------------------------------------------------------

uint32_t CopyQueryPoolResults::QueriesPerJob(uint32_t srcStride, uint32_t packedStride)
{
    // The sum is taken in 64 bits so that two large strides cannot wrap.
    const uint64_t perQuery = uint64_t{srcStride} + packedStride;
    // Rounding down to a multiple of four makes a full group of packed results advance by whole
    // units, since a packed stride is a multiple of 4 bytes. With strides of 16 and 16 the budget
    // of 960 bytes gives 30 queries, rounded to 28.
    const uint64_t n = perQuery == 0 ? 0 : (COPY_QUERY_BUDGET / perQuery) & ~uint64_t{3};
    // Queries too large for a group of four go one at a time; if even one does not fit,
    // CheckLayout refuses it.
    return n == 0 ? 1 : static_cast<uint32_t>(n);
}

// Emits a chain of jobs and advances the caller's `emit` along it: afterwards jobIndex is the next
// free index and dependencyIndex names the last job. With no queries nothing is emitted and `emit`
// is unchanged. Jobs emitted before a failure stay emitted.
ErrorCode CopyQueryPoolResults::Emit(CommandMemAllocator& memory, CommandListPool& pool, JobEmitInfo& emit)
{
    const QueryPoolResultsFormat& format = data->format;
    if (data->sourceValues == 0 || data->resultValues > data->sourceValues) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "FCP query copy: %u of %u source values.",
                       data->resultValues, data->sourceValues);
    }
    CopyShape shape{};
    shape.sourceValues = data->sourceValues;
    // Without an explicit count, all source values but the last are results, and a single source
    // value is itself the result.
    shape.resultValues = data->resultValues != 0 ? data->resultValues
                                                 : (data->sourceValues > 1 ? data->sourceValues - 1 : 1);
    shape.srcStride = data->srcStride != 0 ? data->srcStride : data->sourceValues * 8;
    shape.width = format.resultIs32Bit != 0 ? 4 : 8;
    // Three source values with no explicit count, 32-bit results and availability give
    // resultValues 2 and a packed stride of 4 * 3 = 12 bytes.
    shape.packedStride = shape.width * (shape.resultValues + (format.withoutAvailability != 0 ? 0 : 1));
    // Outputs apart from each other go one query per job.
    const bool packed = format.stride == shape.packedStride;
    const uint32_t perJob = packed ? QueriesPerJob(shape.srcStride, shape.packedStride) : 1;
    const uint32_t dstStride = packed ? shape.packedStride : format.stride;

    uint32_t left = format.queryCount;
    uint64_t src = data->srcAddress;
    uint64_t dst = data->dstAddress;
    while (left > 0) {
        const uint32_t n = left < perJob ? left : perJob;
        ProgramLayout layout = CopyQueryLayout(*data, shape, n, src, dst, dstStride);
        // The config is reused for each job, but its blocks are newly allocated each time, so the
        // data of earlier jobs is not overwritten.
        ErrorCode result = BuildProgram(memory, config, layout);
        if (result != EC_SUCCESS) {
            return result;
        }
        // Only the job that takes all the remaining queries ends the chain.
        emit.chainEnd = n == left;
        result = EmitFcp(memory, pool, config, emit, label);
        if (result != EC_SUCCESS) {
            return result;
        }
        // Each job waits for the one before it. Neighbouring jobs can share a destination unit,
        // and the later one must read that unit back with the earlier results in it.
        emit.dependencyIndex = emit.jobIndex;
        ++emit.jobIndex;
        src += uint64_t{n} * shape.srcStride;
        dst += uint64_t{n} * dstStride;
        left -= n;
    }
    return EC_SUCCESS;
}

// ---- the builder-derived operations ---------------------------------------------

ErrorCode ProcessOcclusionQuery::Build(CommandMemAllocator& memory, CommandListPool&, const JobEmitInfo&)
{
    ProgramLayout layout;
    layout.paramCount = 1;
    DescLayout::Store<Program::OcclusionSum::GpcCount>(layout.params[0], info->gpcCount);
    // Rounds down, so partialBytes should be a multiple of the unit, whereas the result size below
    // is rounded up.
    const uint64_t partialUnits = info->partialBytes / UNIT;
    layout.entryCount = 2;
    layout.entries[1] = {info->partialAddress, partialUnits};
    layout.packages[0] = {0, 0, 1};
    layout.packages[1] = {1, 0, partialUnits};
    layout.packageCount = 2;
    const uint64_t outUnits = Units(info->resultBytes);
    // The result area starts at a fixed TCM unit, however little input there is, and inputLimit
    // keeps the partial results out of it.
    layout.totalUnits = outUnits + Program::RESULT_TCM_UNIT;
    layout.outAddress = info->resultAddress;
    layout.outTcmUnit = Program::RESULT_TCM_UNIT;
    layout.outUnits = outUnits;
    layout.inputLimit = Program::RESULT_TCM_UNIT;
    return BuildProgram(memory, config, layout);
}

// Patches the first unit of the render-target descriptor in place. The entries span both blocks,
// but the packages load just one unit from each.
ErrorCode CrcFlag::Build(CommandMemAllocator& memory, CommandListPool&, const JobEmitInfo&)
{
    // A 64-byte render-target descriptor and the image's 512-byte flag
    // block, of each the first unit.
    constexpr uint64_t RTD_UNITS = 4;
    constexpr uint64_t FLAG_UNITS = 32;
    ProgramLayout layout;
    layout.paramCount = 1;
    DescLayout::Store<Program::CrcFlag::Whole>(layout.params[0], whole ? 1U : 0U);
    layout.entryCount = 3;
    layout.entries[1] = {rtdAddress, RTD_UNITS};
    layout.entries[2] = {AlignDown(flagAddress), FLAG_UNITS};
    layout.packages[0] = {0, 0, 1};
    layout.packages[1] = {1, 0, 1};
    layout.packages[2] = {2, 0, 1};
    layout.packageCount = 3;
    // Three input units plus one spare make four.
    layout.totalUnits = layout.InputUnits() + 1;
    layout.outAddress = rtdAddress;
    // Unit 1 follows the single parameter unit and holds the descriptor unit that was loaded, so
    // the patched copy goes back to where it was read from.
    layout.outTcmUnit = 1;
    layout.outUnits = 1;
    return BuildProgram(memory, config, layout);
}

ErrorCode DispatchIndirect::Build(CommandMemAllocator& memory, CommandListPool&, const JobEmitInfo&)
{
    namespace Patch = Program::DispatchIndirect;
    // The job's 80 bytes; its second and third units are rewritten.
    constexpr uint64_t JOB_UNITS = 5;
    // The parameters may start inside a unit, so the entry begins at the unit below and the
    // program is told the offset.
    const uint64_t offset = indirectAddress % UNIT;
    // Rounds up over the offset too: parameters at offset 8 that cross a 16-byte boundary take two
    // units.
    const uint64_t lineUnits = (offset + Patch::PARAMETER_BYTES + UNIT - 1) / UNIT;
    ProgramLayout layout;
    layout.paramCount = 1;
    DescLayout::Store<Patch::IndirectOffset>(layout.params[0], offset);
    DescLayout::Store<Patch::CoreCount>(layout.params[0], coreCount);
    const uint64_t job = reinterpret_cast<uint64_t>(jobAddress);
    layout.entryCount = 3;
    layout.entries[1] = {job, JOB_UNITS};
    layout.entries[2] = {AlignDown(indirectAddress), lineUnits};
    layout.packages[0] = {0, 0, 1};
    // The local JOB_UNITS is the size of the whole job, while Patch::JOB_UNITS counts just the
    // units that are loaded and rewritten.
    layout.packages[1] = {1, Patch::JOB_UNIT, Patch::JOB_UNITS};
    layout.packages[2] = {2, 0, lineUnits};
    layout.packageCount = 3;
    layout.totalUnits = layout.InputUnits() + Patch::JOB_UNITS;
    // The output goes back over the same part of the job that package 1 loaded, leaving the job's
    // other units untouched. TCM unit 1 is where that package lies, behind the parameter unit.
    layout.outAddress = job + Patch::JOB_UNIT * UNIT;
    layout.outTcmUnit = 1;
    layout.outUnits = Patch::JOB_UNITS;
    return BuildProgram(memory, config, layout);
}

ErrorCode PatchGeometryPass::Build(CommandMemAllocator& memory, CommandListPool&, const JobEmitInfo&)
{
    // There is no parameter block, so paramCount stays 0 and all three entries are given here. The
    // input and output sizes round down to whole units.
    const uint64_t inputUnits = data.m_fcpInputSize / UNIT;
    const uint64_t outputUnits = data.m_fcpOutputSize / UNIT;
    ProgramLayout layout;
    layout.entryCount = 3;
    layout.entries[0] = {data.m_fcpInput, inputUnits};
    layout.entries[1] = {data.m_countQuery, Units(data.m_countQuerySize)};
    layout.entries[2] = {data.m_fcpOutput, outputUnits};
    layout.packages[0] = {0, 0, inputUnits};
    // One unit is loaded, however long the count query's entry is.
    layout.packages[1] = {1, 0, 1};
    layout.packages[2] = {2, 0, outputUnits};
    layout.packageCount = 3;
    layout.totalUnits = (uint64_t{data.m_fcpInputSize} + data.m_fcpOutputSize + UNIT) / UNIT;
    layout.outAddress = data.m_fcpOutput;
    // The output lies behind the input and the one count unit, where package 2 was loaded. With 64
    // input and 32 output bytes it starts at unit 4 + 1 = 5, and the total is 4 + 2 + 1 = 7 units.
    layout.outTcmUnit = (uint64_t{data.m_fcpInputSize} + UNIT) / UNIT;
    layout.outUnits = outputUnits;
    return BuildProgram(memory, config, layout);
}

ErrorCode PatchXfbPosition::Build(CommandMemAllocator& memory, CommandListPool&, const JobEmitInfo&)
{
    ProgramLayout layout;
    layout.sysCache = false;
    layout.entryCount = 3;
    layout.entries[0] = {data.stateAddress, data.stateBytes / UNIT};
    layout.entries[1] = {data.queryAddress, data.queryBytes / UNIT};
    layout.entries[2] = {data.strideAddress, data.strideBytes / UNIT};
    // Loads each entry in full, so package k always reads entry k from its start.
    for (uint32_t k = 0; k < 3; ++k) {
        layout.packages[k] = {k, 0, layout.entries[k].units};
    }
    layout.packageCount = 3;
    layout.totalUnits = layout.InputUnits() + data.stateBytes / UNIT;
    layout.outAddress = data.stateAddress;
    // The state is the first package and there is no parameter block, so unit 0 is the loaded
    // state, which is patched and written back to stateAddress.
    layout.outTcmUnit = 0;
    layout.outUnits = data.stateBytes / UNIT;
    return BuildProgram(memory, config, layout);
}

// ---- BinPrimitiveSortBuilder ------------------------------------------------------

namespace {

// The whole layout of the bin-sort job; the steps below each set up their
// part of it.
ProgramLayout BinSortLayout(const BinSortInfo& info)
{
    // With 20 bins per slice and 2 slices, 256 bytes are skipped and the bins take 320. The entry
    // then spans 36 units, its package starts at unit 16 with 20 units, and the input is 21 units
    // with the parameters. The output of 8 units starts at unit 21, for a total of 29.
    const BinSortShape shape = BinSortSizes(info);
    ProgramLayout layout;
    layout.paramCount = 1;
    DescLayout::Store<Program::BinSort::Slices>(layout.params[0], info.slices);
    DescLayout::Store<Program::BinSort::BinsX>(layout.params[0], info.binsX);
    DescLayout::Store<Program::BinSort::BinsY>(layout.params[0], info.binsY);
    layout.entryCount = 2;
    // The DMA job writes the entry's address when it runs.
    layout.entries[1] = {0, Units(shape.binBytes + shape.skipped)};
    layout.packages[0] = {0, 0, Program::PARAMETER_BYTES / UNIT};
    layout.packages[1] = {1, shape.skipped / UNIT, Units(shape.binBytes)};
    layout.packageCount = 2;
    const uint64_t outUnits = uint64_t{info.slices} * 4;
    layout.totalUnits = layout.InputUnits() + outUnits;
    layout.outAddress = info.scratch;
    // Directly behind the input, which is complete here because both packages are already set.
    layout.outTcmUnit = layout.InputUnits();
    layout.outUnits = outUnits;
    return layout;
}

}  // namespace

// Runs the entry, package and output steps in the order SetupOutput depends on. Unlike the other
// builders, it emits a job during Build: the DMA job from the first step, which goes ahead of the
// program job itself.
ErrorCode BinPrimitiveSortBuilder::Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo&)
{
    BuildInfo build{&config, 0, info};
    ErrorCode result = SetupCsharp(memory, pool, build);
    if (result == EC_SUCCESS) {
        result = SetupPkc(memory, build);
    }
    if (result == EC_SUCCESS) {
        result = SetupOutput(memory, build);
    }
    return result;
}

ErrorCode BinPrimitiveSortBuilder::SetupCsharp(CommandMemAllocator& memory, CommandListPool& pool, BuildInfo& build)
{
    ProgramLayout layout = BinSortLayout(*build.info);
    // Every size is checked here, before the DMA job is emitted.
    ErrorCode result = CheckLayout(*build.config, layout);
    if (result != EC_SUCCESS) {
        return result;
    }
    build.paramBytes = Program::PARAMETER_BYTES;
    result = SetupEntries(memory, *build.config, layout);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Comes last because SetupEntries writes address 0 into entry 1, and the DMA job must find
    // that entry allocated and its size set.
    return BuildCsharpDma(memory, pool, build, &build.config->csharp[1]);
}

ErrorCode BinPrimitiveSortBuilder::BuildCsharpDma(CommandMemAllocator& memory, CommandListPool& pool,
                                                  BuildInfo& build, GpuFcpCsharp* entry)
{
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_BINNING;
    emit.jobIndex = 4;
    emit.dependencyIndex = 0;
    // The program job that uses the patched entry still follows, so this job must not end the
    // chain.
    emit.chainEnd = false;
    emit.jobBarrier = true;
    // The entry changes after it was first written, so this job asks for prefetch to be
    // suppressed.
    emit.suppressPrefetch = true;
    // The entry's address field is its first 48 bits.
    return Dma(reinterpret_cast<uint64_t>(entry), build.info->binDataPointerAddress, BIN_DATA_ADDRESS_BYTES, "")
        .Emit(memory, pool, emit);
}

// Rebuilds the layout from the same info instead of passing it along; the result depends on that
// info alone, so the packages agree with the sizes SetupCsharp checked.
ErrorCode BinPrimitiveSortBuilder::SetupPkc(CommandMemAllocator& memory, BuildInfo& build)
{
    return SetupPackages(memory, *build.config, BinSortLayout(*build.info));
}

ErrorCode BinPrimitiveSortBuilder::SetupOutput(CommandMemAllocator& memory, BuildInfo& build)
{
    // The Fcp:: qualifier selects the free function; inside this class the plain name would find
    // the member.
    return Fcp::SetupOutput(memory, *build.config, BinSortLayout(*build.info));
}

}  // namespace Core::Fcp
