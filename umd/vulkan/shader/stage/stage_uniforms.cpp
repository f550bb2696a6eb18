/*
 * Assigns uniform symbols to URT indices and turns an executable's relocations into sorted, merged
 * resource-mapping slices. FillRmuSlices walks the relocations and has FillRmuSlice describe each
 * one it keeps; that function first offers the symbol to FillRmuSliceForGlesInterfaceUniform and
 * otherwise builds the key from the descriptor set and GetUboIndex. The generated set layouts
 * number their uniform buffers with GetUboIndex too, so a change to its numbering must suit both.
 * Two small lookups for the control level and the IB count stand apart from this path.
 */
#include "umd/vulkan/shader/stage/stage_uniforms.h"

#include <algorithm>
#include <cstring>

namespace Core {
namespace {

// The GLES interface-buffer symbols, which live in the interface URT.
bool IsGlesInterfaceSemantics(uint32_t semantics)
{
    // A match with any one of the six words of any table entry is enough.
    for (const cmpbe_interface_semantics& b : CMPBE_INTERFACE_SEMANTICS) {
        for (uint32_t word : {b.output_offsets, b.output_buffers, b.counter, b.input_offsets, b.input_buffers,
                              b.vertex_word}) {
            if (semantics == word) {
                return true;
            }
        }
    }
    return false;
}

// Byte offsets of the driver-state block's words by semantics.
struct DriverStateWord {
    uint32_t semantics;
    uint32_t offset;
};
constexpr DriverStateWord DRIVER_STATE_WORDS[] = {
    {14, 144},  {15, 148},  {169, 458}, {158, 324}, {96, 360},  {99, 384},  {102, 412},
    {101, 392}, {100, 400}, {95, 356},  {97, 376},  {105, 404}, {104, 408}, {103, 420},
    {194, 352}, {119, 436}, {118, 444}, {113, 432}, {98, 428},  {139, 450}, {CMPBE_SEMANTICS_UNIFORM_23, 0},
};

const char* const POINT_SIZE_PARAMETERS = "gl_orvanta_PointSizeParameters";

bool IsPointSizeParameters(const cmpbe_chunk_SYMB& symbol)
{
    const size_t length = std::strlen(POINT_SIZE_PARAMETERS);
    // The length is checked before the comparison. A longer name passes only if a null character
    // follows the expected text, so a name that merely starts with it is rejected.
    return symbol.name != nullptr && symbol.name_length >= length &&
           std::strncmp(symbol.name, POINT_SIZE_PARAMETERS, length) == 0 &&
           (symbol.name_length == length || symbol.name[length] == '\0');
}

}  // namespace

uint32_t GetUboIndex(const cmpbe_chunk_SYMB& symbol, ApiModeInfo mode)
{
    // An explicit binding is final: neither the remapping nor the GLES override below applies.
    if ((symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0) {
        return symbol.location;
    }
    // The index sits in the top bits: 0x30000000 gives 3, and so does 0x00030000 with short
    // locations. The flag then turns 3 into 19.
    uint32_t index = mode.shortLocations ? symbol.location >> 16 : symbol.location >> 28;
    if ((symbol.flags & CMPBE_SYMB_FLAG_URT_PLUS_16) != 0) {
        index += 16;
    }
    // Index 16, for example 0 with the flag set, is redirected to the URT of the point-size
    // parameters.
    if (index == 16) {
        index = URT_POINT_SIZE_PARAMETERS;
    }
    if (mode.mode == ApiMode::GLES && index != URT_GLES_INTERFACE && IsGlesInterfaceSemantics(symbol.semantics)) {
        index = URT_GLES_INTERFACE;
    }
    return index;
}

// Writes the slice only when it returns true, so after false FillRmuSlice can fill it from
// scratch.
bool FillRmuSliceForGlesInterfaceUniform(const cmpbe_chunk_SYMB& symbol, RmuSlice& slice,
                                         const cmpbe_chunk_RLOC& relocation, ShaderKind kind, ApiModeInfo mode)
{
    if (mode.mode != ApiMode::GLES) {
        return false;
    }
    if (GetUboIndex(symbol, mode) == URT_GLES_INTERFACE) {
        slice.key = MakeRmuSliceKey(RMU_SLICE_NO_SET, URT_GLES_INTERFACE);
        slice.sourceOffset = relocation.source_offset + GetUniformOffset(symbol, mode.shortLocations);
    } else {
        // Only the tessellation and geometry stages take driver-state words by semantics; in other
        // stages such symbols follow the general path.
        if (kind != SHADER_KIND_TESS_CONTROL && kind != SHADER_KIND_TESS_EVALUATION &&
            kind != SHADER_KIND_GEOMETRY) {
            return false;
        }
        const DriverStateWord* word =
            std::find_if(std::begin(DRIVER_STATE_WORDS), std::end(DRIVER_STATE_WORDS),
                         [&symbol](const DriverStateWord& w) { return w.semantics == symbol.semantics; });
        if (word == std::end(DRIVER_STATE_WORDS)) {
            return false;
        }
        slice.key = MakeRmuSliceKey(RMU_SLICE_NO_SET, URT_GLES_DRIVER_STATE);
        // The relocation's offset counts from the start of the word: semantics 14 with a source
        // offset of 2 gives 144 + 2 = 146.
        slice.sourceOffset = word->offset + relocation.source_offset;
    }
    slice.rmuOffset = relocation.rmu_offset;
    slice.size = static_cast<int32_t>(relocation.size);
    return true;
}

void FillRmuSlice(RmuSlice& slice, const cmpbe_chunk_SYMB& symbol, const cmpbe_chunk_RLOC& relocation,
                  ShaderKind kind, ApiModeInfo mode)
{
    if (FillRmuSliceForGlesInterfaceUniform(symbol, slice, relocation, kind, mode)) {
        return;
    }
    // Outside Vulkan the set follows from the shader kind alone. In Vulkan only an explicit
    // binding names a set; other uniforms are keyed as data in no set.
    uint32_t set = RMU_SLICE_NO_SET;
    if (mode.mode != ApiMode::VULKAN) {
        set = GetSetIndex(kind, DESCRIPTOR_TYPE_UNIFORM);
    } else if ((symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0) {
        set = symbol.set;
    }
    const uint32_t index =
        mode.mode == ApiMode::VULKAN && IsPointSizeParameters(symbol) ? URT_POINT_SIZE_PARAMETERS
                                                                      : GetUboIndex(symbol, mode);
    slice.key = MakeRmuSliceKey(set, index);
    slice.sourceOffset = relocation.source_offset + GetUniformOffset(symbol, mode.shortLocations);
    slice.rmuOffset = relocation.rmu_offset;
    slice.size = static_cast<int32_t>(relocation.size);
}

// Adds to `out` and to the bits already in `setMask`. On failure the mask keeps its old value,
// while `out` may already hold some of the slices.
ErrorCode FillRmuSlices(const cmpbe_chunk_EBIN& executable, const cmpbe_chunk_SSYM& uniforms, ShaderKind kind,
                        RmuSliceVector& out, ApiModeInfo mode, uint32_t* setMask)
{
    uint32_t sets = setMask != nullptr ? *setMask : 0;
    RmuSliceVector slices{HostMemAllocator()};
    for (uint32_t r = 0; r < executable.reloc_count && executable.relocs != nullptr; ++r) {
        const cmpbe_chunk_RLOC& relocation = executable.relocs[r];
        if (mode.mode == ApiMode::COMPUTE && relocation.size == 0) {
            continue;
        }
        if (relocation.symbol_index >= uniforms.count) {
            continue;
        }
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[relocation.symbol_index];
        // Recorded before the transform-feedback symbols are skipped, so their sets count although
        // they get no slice.
        if ((symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0) {
            sets |= 1U << (symbol.set % 32);
        }
        if (symbol.semantics == CMPBE_SEMANTICS_XFB_BUFFER ||
            symbol.semantics == CMPBE_SEMANTICS_XFB_CAPACITY) {
            continue;
        }
        RmuSlice slice{};
        FillRmuSlice(slice, symbol, relocation, kind, mode);
        if (!slices.PushBack(slice)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    RmuSlice* first = slices.Data();
    if (first != nullptr) {
        // Brings slices that can be joined next to each other, which the single merging pass below
        // depends on.
        std::sort(first, first + slices.Size(), [](const RmuSlice& a, const RmuSlice& b) {
            if (a.key != b.key) {
                return a.key < b.key;
            }
            if (a.sourceOffset != b.sourceOffset) {
                return a.sourceOffset < b.sourceOffset;
            }
            return a.rmuOffset < b.rmuOffset;
        });
        RmuSlice pending = first[0];
        for (uint64_t i = 1; i < slices.Size(); ++i) {
            const RmuSlice& next = first[i];
            const uint32_t size = static_cast<uint32_t>(pending.size);
            // Source and destination must both continue without a gap. With equal keys, source 0
            // to 16 and source 16 to 20, 16 bytes each, become one 32-byte slice if the second
            // destination also lies 16 bytes after the first.
            if (next.key == pending.key && next.sourceOffset == pending.sourceOffset + size &&
                next.rmuOffset == pending.rmuOffset + size) {
                pending.size += next.size;
                continue;
            }
            if (!out.PushBack(pending)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            pending = next;
        }
        // The loop stores a slice only when the next one does not join it, so the last is still
        // pending here.
        if (!out.PushBack(pending)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (setMask != nullptr) {
        *setMask = sets;
    }
    return EC_SUCCESS;
}

uint32_t GetDynamicProgramControlLevel(const cmpbe_chunk_EBIN& executable)
{
    // Up to 24 each started group of four adds a level: 0 gives 0, 5 gives 2, 24 gives 6. Then the
    // steps widen to eight: 25 to 32 give 7, 33 to 40 give 8, and larger values stay at 9.
    const uint32_t n = executable.dynamic_control;
    if (n <= 24) {
        return (n + 3) / 4;
    }
    if (n <= 32) {
        return 7;
    }
    return n <= 40 ? 8 : 9;
}

uint32_t GetMaxIbCount(uint32_t stage)
{
    constexpr uint32_t MAX_IB_COUNT = 256;
    // Stages 7, 8 and those above 12 get 0.
    return stage <= 6 || (stage >= 9 && stage <= 12) ? MAX_IB_COUNT : 0;
}

}  // namespace Core
