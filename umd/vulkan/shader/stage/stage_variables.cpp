/*
 * Flattens the interface symbols of a shader stage into a list of leaf variables, one per scalar,
 * vector or matrix column, and links one stage's inputs to the previous stage's outputs. The
 * loaders hand each valid symbol to a fresh walk, which bounds its leaf count, gathers its
 * decorations, then descends the type while a running location, leaf index, offset and pull
 * position advance. The interface object indexes its inputs by a packed 32-bit key, looks the same
 * keys up among the outputs, and for a fragment stage then rebuilds the index by symbol and leaf.
 * Lookups by symbol and leaf therefore need a finished fragment initialisation.
 */
#include "umd/vulkan/shader/stage/stage_variables.h"

#include <algorithm>

#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {
namespace {

constexpr uint32_t INTERPOLATION_MODE_FLAT = 2;
// Marks a symbol or member that has no location. The walk must not increment it, since in 16 bits
// it would wrap to location 0.
constexpr uint16_t LOCATION_NONE = 0xFFFF;
constexpr uint32_t DECORATION_INTERFACE_SLOT = 8;

// The view borrows the binary's characters and relies on the length, not on a terminator. A null
// name gives an empty view whatever its length says.
std::string_view NameOf(const char* name, uint32_t length)
{
    return name == nullptr ? std::string_view() : std::string_view(name, length);
}

// Members are stepped by the format's stride in bytes, not by the size of the C++ struct, so plain
// indexing of the pointer would be wrong wherever the two differ.
const cmpbe_chunk_member& MemberAt(const cmpbe_chunk_member* members, uint32_t i)
{
    return *reinterpret_cast<const cmpbe_chunk_member*>(reinterpret_cast<const uint8_t*>(members) +
                                                        i * CMPBE_CHUNK_MEMBER_STRIDE);
}

}  // namespace

// The interface slot and element count a kind-8 decoration gives one pull
// position of a symbol.
struct PullModeVaribleInfo {
    uint32_t slot;
    uint32_t count;
};

// What one symbol being loaded pulls from its decorations: whether it counts
// in the stride, the running pull position, the decorated positions and
// whether the pull is active (decorations and members both present).
struct PullModeRlocInfo {
    explicit PullModeRlocInfo(const HostMemAllocator& allocator) : map(allocator) {}
    // 2 when the map cannot grow.
    ErrorCode Init(const cmpbe_chunk_SYMB& symbol)
    {
        strideExempt = (symbol.flags & CMPBE_SYMB_FLAG_STRIDE_EXEMPT) != 0;
        const cmpbe_chunk_type& type = symbol.type;
        // A count with a null array is treated as no decorations at all.
        for (uint32_t i = 0; i < type.decoration_count && type.decorations != nullptr; ++i) {
            const cmpbe_chunk_decoration& decoration = type.decorations[i];
            if (decoration.kind != DECORATION_INTERFACE_SLOT) {
                continue;
            }
            // A position decorated twice keeps its first decoration.
            if (map.Find(decoration.key) != map.End()) {
                continue;
            }
            // The key was just found absent, so a refused insertion can only mean that memory ran
            // out.
            if (!map.Emplace(decoration.key, PullModeVaribleInfo{decoration.value, decoration.size}).second) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
        active = map.Size() != 0 && type.members != nullptr;
        return EC_SUCCESS;
    }

    bool strideExempt = false;
    // Counted in components, with a three-component leaf taking four. It starts at 0 for each
    // symbol and is the key looked up in the map below.
    uint32_t position = 0;
    Utils::UnorderedMap<uint32_t, PullModeVaribleInfo> map;
    bool active = false;
};

namespace {

// The leaves the walk below visits in a type (an array's empty elements
// count one each), capped one past the bound so that no product of
// lengths wraps.
uint64_t LeafCount(const cmpbe_chunk_type& type)
{
    // One more than the bound is enough to tell "too many" from "exactly full", and keeps the sums
    // and products below small.
    constexpr uint64_t CAP = uint64_t{MAX_STAGE_LEAVES} + 1;
    // The type forms are tested in the same order as in SymbolWalk::Walk. The two must stay in
    // step, or the count checked before a walk no longer bounds what the walk appends.
    if (type.scalar != nullptr) {
        return 1;
    }
    const cmpbe_chunk_member* members = nullptr;
    uint32_t count = 0;
    if (type.interface_members != nullptr) {
        members = type.interface_members->members;
        count = type.interface_members->member_count;
    } else if (type.members != nullptr) {
        members = type.members->members;
        count = type.members->member_count;
    }
    if (type.interface_members != nullptr || type.members != nullptr) {
        uint64_t total = 0;
        // Stops once the cap is reached. As a single member adds at most the cap, the sum stays
        // below twice the cap and cannot wrap.
        for (uint32_t i = 0; i < count && members != nullptr && total < CAP; ++i) {
            total += LeafCount(MemberAt(members, i).type);
        }
        return total < CAP ? total : CAP;
    }
    if (type.array != nullptr && type.array->element != nullptr) {
        // An element without leaves still costs the walk a visit.
        const uint64_t each = std::max<uint64_t>(LeafCount(*type.array->element), 1);
        const uint64_t length = type.array->length;
        // Dividing first keeps the product from overflowing. With a cap of 101 and 4 leaves an
        // element, 26 elements exceed 101 / 4 = 25 and give 101, while 25 elements give 100.
        return length > CAP / each ? CAP : std::min(length * each, CAP);
    }
    if (type.matrix != nullptr && type.matrix->column != nullptr) {
        return type.matrix->column_count < CAP ? type.matrix->column_count : CAP;
    }
    return 0;
}

// One symbol being turned into leaves.
class SymbolWalk {
public:
    SymbolWalk(VariableVector& out, const cmpbe_chunk_SYMB& symbol, uint16_t index, bool isInput, ApiMode mode,
               ShaderStage stage)
        : m_out(out), m_symbol(symbol), m_index(index), m_isInput(isInput), m_mode(mode), m_stage(stage)
    {
        const bool binningInput = isInput && stage == SHADER_STAGE_BINNING_VERTEX;
        // A GLES binning vertex input takes the low half of its location word; other symbols take
        // the separate interface location. GetSymbLocation makes the same choice for callers
        // without a walk.
        m_location = mode == ApiMode::GLES && binningInput ? static_cast<uint16_t>(symbol.location & 0xFFFF)
                                                           : symbol.io_location;
        m_name = NameOf(symbol.name, symbol.name_length);
        m_perVertex = PerVertexArray(symbol, isInput, mode, stage);
    }

    ErrorCode Run(uint32_t start)
    {
        // Counted before the walk: a length read from a binary is bounded by
        // the stage's interface, not by what the walk could allocate.
        if (LeafCount(m_symbol.type) > MAX_STAGE_LEAVES - std::min<uint64_t>(m_out.Size(), MAX_STAGE_LEAVES)) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "VULKAN: stage variables exceed the interface limit.\n");
        }
        // Must come before any leaf is visited, because each recorded leaf reads its slot and
        // stride exemption from here.
        const ErrorCode pulled = m_pull.Init(m_symbol);
        if (pulled != EC_SUCCESS) {
            return pulled;
        }
        const cmpbe_chunk_type& type = m_symbol.type;
        if (type.members != nullptr) {
            for (uint32_t i = 0; i < type.members->member_count && type.members->members != nullptr; ++i) {
                const cmpbe_chunk_member& member = MemberAt(type.members->members, i);
                // A user member with its own location moves the running one there; a member
                // without one continues from the leaves before it. In a block at location 3, two
                // vec4 members without locations get 3 and 4, and a third that names 7 gets 7.
                if (member.semantics == 0 && (m_location == LOCATION_NONE || member.io_location != LOCATION_NONE)) {
                    m_location = member.io_location;
                }
                // Each member of a built-in block is numbered as if it were a symbol of its own.
                // Its interface key, built from semantics and leaf index, then does not depend on
                // which members precede it in the block.
                if (m_symbol.semantics == CMPBE_SEMANTICS_BUILTIN_BLOCK) {
                    m_leaf = 0;
                }
                // Computed afresh from the symbol's start, so the size of one member never shifts
                // the next.
                uint32_t offset = start + MemberOffset(member);
                // An inactive member is still walked, but appends nothing. Its leaves go on
                // consuming locations and leaf indices, so the active members after it keep the
                // same numbers as if it were active.
                m_recording = member.active != 0;
                if (m_symbol.semantics == CMPBE_SEMANTICS_BUILTIN_BLOCK) {
                    m_name = NameOf(member.name, member.name_length);
                }
                const ErrorCode result = Walk(member.type, member.semantics, offset);
                m_recording = true;
                if (result != EC_SUCCESS) {
                    return result;
                }
            }
            return EC_SUCCESS;
        }
        uint32_t offset = start;
        return Walk(type, m_symbol.semantics, offset);
    }

private:
    // Whether the symbol's outer array is the per-vertex one of a
    // tessellation control stage's inputs and outputs, an evaluation
    // stage's inputs or a geometry stage's inputs: one element per vertex
    // of the patch or primitive, which in Vulkan consumes no locations.
    static bool PerVertexArray(const cmpbe_chunk_SYMB& symbol, bool isInput, ApiMode mode, ShaderStage stage)
    {
        // Built-in symbols and GLES fall through to the ordinary array walk, where locations run
        // on from element to element.
        if (mode != ApiMode::VULKAN || symbol.semantics != 0 || symbol.type.array == nullptr) {
            return false;
        }
        return stage == SHADER_KIND_TESS_CONTROL ||
               (isInput && (stage == SHADER_KIND_TESS_EVALUATION || stage == SHADER_KIND_GEOMETRY));
    }

    uint32_t MemberOffset(const cmpbe_chunk_member& member) const
    {
        // Only user members of a GLES geometry stage's outputs are scaled: an offset of 16 becomes
        // 4, the amount by which four components advance a leaf offset.
        const bool quarter = m_mode == ApiMode::GLES && m_stage == SHADER_KIND_GEOMETRY && !m_isInput &&
                             member.semantics == 0;
        return quarter ? member.offset / 4 : member.offset;
    }

    // `offset` goes in as the place of the first leaf and comes out just past the last one
    // recorded, which is how consecutive array elements and matrix columns follow each other.
    ErrorCode Walk(const cmpbe_chunk_type& type, uint32_t semantics, uint32_t& offset)
    {
        if (type.scalar != nullptr) {
            return Leaf(*type.scalar, semantics, offset);
        }
        const cmpbe_chunk_member* members = nullptr;
        uint32_t count = 0;
        if (type.interface_members != nullptr) {
            members = type.interface_members->members;
            count = type.interface_members->member_count;
        } else if (type.members != nullptr) {
            members = type.members->members;
            count = type.members->member_count;
        }
        if (type.interface_members != nullptr || type.members != nullptr) {
            // Member offsets are relative to the struct, so they are added to its start and not to
            // the running offset.
            const uint32_t base = offset;
            for (uint32_t i = 0; i < count && members != nullptr; ++i) {
                const cmpbe_chunk_member& member = MemberAt(members, i);
                uint32_t own = base + MemberOffset(member);
                const ErrorCode result = Walk(member.type, member.semantics, own);
                if (result != EC_SUCCESS) {
                    return result;
                }
                // The struct ends where its last member ends. In Vulkan, a struct at 8 with a vec4
                // at 0 and a vec2 at 4 puts leaves at 8 and 12 and ends at 14, where a following
                // array element would begin.
                offset = own;
            }
            return EC_SUCCESS;
        }
        if (type.array != nullptr && type.array->element != nullptr && m_perVertex) {
            // Every vertex's element starts at the variable's own location
            // and is told apart by its vertex in the interface key.
            m_perVertex = false;
            const uint16_t location = m_location;
            for (uint32_t i = 0; i < type.array->length; ++i) {
                // Three vertices of a two-element vec4 array at location 5 give locations 5 and 6
                // three times, with vertices 0, 1 and 2. The offset is not rewound and runs on
                // across the vertices.
                m_location = location;
                m_vertex = static_cast<uint16_t>(i < UINT16_MAX ? i : UINT16_MAX);
                const ErrorCode result = Walk(*type.array->element, semantics, offset);
                if (result != EC_SUCCESS) {
                    return result;
                }
            }
            m_vertex = 0;
            return EC_SUCCESS;
        }
        if (type.array != nullptr && type.array->element != nullptr) {
            const bool realign = m_realign;
            for (uint32_t i = 0; i < type.array->length; ++i) {
                // From the second struct of a vertex stage's output array on, leaves may be
                // realigned where flat and interpolated data meet. The first struct keeps the
                // setting it was entered with.
                if (i > 0 && !m_isInput && m_stage == SHADER_KIND_VERTEX && type.array->element->members != nullptr) {
                    m_realign = true;
                }
                const ErrorCode result = Walk(*type.array->element, semantics, offset);
                if (result != EC_SUCCESS) {
                    m_realign = realign;
                    return result;
                }
            }
            // Restored here and on the error path, so that the setting does not leak into whatever
            // follows this array.
            m_realign = realign;
            return EC_SUCCESS;
        }
        if (type.matrix != nullptr && type.matrix->column != nullptr) {
            for (uint32_t i = 0; i < type.matrix->column_count; ++i) {
                // Each column is a leaf of its own: a 4x4 matrix at location 2 takes locations 2
                // to 5 and moves the offset by 4 a column.
                const ErrorCode result = Leaf(*type.matrix->column, semantics, offset);
                if (result != EC_SUCCESS) {
                    return result;
                }
            }
        }
        // A type of none of these forms yields no leaf and is no error, matching the zero that
        // LeafCount gives it.
        return EC_SUCCESS;
    }

    // The interface slot and element count the symbol's decorations give
    // the current pull position; all ones when none does.
    void PullSlot(uint32_t& slot, int32_t& count) const
    {
        auto it = m_pull.map.Find(m_pull.position);
        slot = it != m_pull.map.End() ? it->second.slot : UINT32_MAX;
        count = it != m_pull.map.End() ? static_cast<int32_t>(it->second.count) : -1;
    }

    // Records one variable if recording is on, then advances the running counters whether or not
    // it is.
    ErrorCode Leaf(const cmpbe_chunk_scalar& scalar, uint32_t semantics, uint32_t& offset)
    {
        const uint32_t n = scalar.component_count;
        if (m_recording) {
            const bool flat = (scalar.aux_qualifier & 7U) == INTERPOLATION_MODE_FLAT;
            // Compares with the last variable recorded, which need not belong to the same symbol.
            // When one is flat and the other is not, the offset is rounded up to a multiple of
            // four, so 6 becomes 8 and 8 stays.
            if (m_realign && offset % 4 != 0 && m_out.Size() != 0 &&
                (((m_out[m_out.Size() - 1].scalarType.aux_qualifier & 7U) == INTERPOLATION_MODE_FLAT) != flat)) {
                offset = (offset + 3) & ~3U;
            }
            Variable leaf;
            leaf.symbolIndex = m_index;
            leaf.location = m_location;
            leaf.vertex = m_vertex;
            leaf.leafIndex = m_leaf;
            leaf.semantics = semantics;
            leaf.offset = offset;
            leaf.pullPosition = m_pull.position;
            leaf.scalarType = scalar;
            leaf.strideExempt = m_pull.strideExempt;
            leaf.paddedVec3 = m_mode == ApiMode::GLES && !m_isInput && m_stage != SHADER_KIND_VERTEX && n == 3;
            // Looked up before the position advances below, so the slot belongs to the first
            // component of this leaf.
            PullSlot(leaf.interfaceSlot, leaf.elementCount);
            // The name is copied with the list's allocator, so the variable does not depend on the
            // binary's characters staying in memory.
            if (!leaf.name.Assign(m_out.GetAllocator(), m_name) || !m_out.PushBack(std::move(leaf))) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            // Only recorded leaves occupy space. A padded three-component leaf takes four
            // components, which GetVarStride matches with 16 bytes.
            offset += leaf.paddedVec3 ? 4 : n;
        }
        if (m_location != LOCATION_NONE) {
            ++m_location;
        }
        ++m_leaf;
        // In Vulkan a vec3 followed by a vec2 sits at positions 0 and 4, and the next leaf at 6.
        // In GLES the position stays at 0 for a symbol whose pull is active.
        if (m_mode == ApiMode::VULKAN || !m_pull.active) {
            m_pull.position += n == 3 ? 4 : n;
        }
        return EC_SUCCESS;
    }

    VariableVector& m_out;
    const cmpbe_chunk_SYMB& m_symbol;
    uint16_t m_index;
    bool m_isInput;
    ApiMode m_mode;
    ShaderStage m_stage;
    uint16_t m_location = LOCATION_NONE;
    uint16_t m_leaf = 0;
    // Set while the per-vertex outer array is still to be walked, and the
    // vertex whose element is being walked.
    bool m_perVertex = false;
    uint16_t m_vertex = 0;
    // Uses the list's allocator through the reference member above; m_out must stay declared
    // before it, since members are initialised in declaration order.
    PullModeRlocInfo m_pull{m_out.GetAllocator()};
    bool m_recording = true;
    bool m_realign = false;
    // Borrowed from the binary: the symbol's name, or the current member's in a built-in block.
    std::string_view m_name;
};

// A new walk for each symbol restarts the leaf index, pull position and location, while the output
// list is shared and only appended to.
ErrorCode LoadSymbol(VariableVector& out, const cmpbe_chunk_SSYM& list, uint32_t index, uint32_t start,
                     bool isInput, ApiMode mode, ShaderStage stage)
{
    SymbolWalk walk(out, list.symbols[index], static_cast<uint16_t>(index), isInput, mode, stage);
    return walk.Run(start);
}

// The two export forms: every entry names a symbol of the list and its
// start offset.
ErrorCode LoadExported(VariableVector& out, const cmpbe_chunk_SSYM& list, const cmpbe_chunk_ESYM& exports,
                       bool isInput, ApiMode mode, ShaderStage stage, bool skipUnexported, bool* positionAndSize)
{
    bool position = false;
    bool pointSize = false;
    for (uint32_t i = 0; i < exports.count && exports.entries != nullptr; ++i) {
        const cmpbe_chunk_ESYM_entry& entry = exports.entries[i];
        // An offset of all ones marks an entry that is not exported. The form that reports
        // position and point size keeps such entries, so they still count towards its answer.
        if (skipUnexported && entry.offset == UINT32_MAX) {
            continue;
        }
        // Entries that name no valid symbol are passed over, not reported as errors. The index is
        // checked before the list is read.
        if (entry.symbol_index >= list.count || list.symbols == nullptr ||
            !IsValidSymb(list.symbols[entry.symbol_index])) {
            continue;
        }
        // Only the symbol's own semantics are looked at; a position that is a member of a built-in
        // block does not set the flag.
        const uint32_t semantics = list.symbols[entry.symbol_index].semantics;
        position = position || semantics == CMPBE_SEMANTICS_POSITION;
        pointSize = pointSize || semantics == CMPBE_SEMANTICS_POINT_SIZE;
        const ErrorCode result = LoadSymbol(out, list, entry.symbol_index, entry.offset, isInput, mode, stage);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Written only after every entry has loaded, so on failure the caller's value is unchanged.
    if (positionAndSize != nullptr) {
        *positionAndSize = position && pointSize;
    }
    return EC_SUCCESS;
}

}  // namespace

// The text moves together with its allocator, because Reset must free it through the one that
// supplied it. Without the self check, Reset would free the very text being moved.
VariableName& VariableName::operator=(VariableName&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_allocator = other.m_allocator;
        m_text = other.m_text;
        m_length = other.m_length;
        m_lost = other.m_lost;
        other.m_text = nullptr;
        other.m_length = 0;
    }
    return *this;
}

// Stores a copy without a terminator. Reset runs first, while the old allocator is still in place
// to free the old text, so `text` must not view this name's own characters.
bool VariableName::Assign(const HostMemAllocator& allocator, std::string_view text)
{
    Reset();
    m_allocator = allocator;
    if (text.empty()) {
        return true;
    }
    m_text = static_cast<char*>(m_allocator.Allocate(text.size(), 1));
    if (m_text == nullptr || memcpy_s(m_text, text.size(), text.data(), text.size()) != 0) {
        // Reset clears the lost mark, so the mark has to be set after it.
        Reset();
        m_lost = true;
        return false;
    }
    m_length = static_cast<uint32_t>(text.size());
    return true;
}

void VariableName::Reset()
{
    if (m_text != nullptr) {
        m_allocator.Free(m_text);
    }
    m_text = nullptr;
    m_length = 0;
    m_lost = false;
}

// Gives the number of leaves, or the bound plus one for any larger total. Inactive members are
// included, so the result may exceed the number of variables that loading appends.
uint32_t CountStageLeaves(const cmpbe_chunk_SSYM& list)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < list.count && list.symbols != nullptr && total <= MAX_STAGE_LEAVES; ++i) {
        if (IsValidSymb(list.symbols[i])) {
            total += LeafCount(list.symbols[i].type);
        }
    }
    return total > MAX_STAGE_LEAVES ? MAX_STAGE_LEAVES + 1 : static_cast<uint32_t>(total);
}

// Appends to `out` without clearing it, taking each symbol's location word as its start offset. On
// failure, variables already appended remain.
ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, bool isInput, ApiMode mode,
                        ShaderStage stage)
{
    for (uint32_t i = 0; i < list.count && list.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = list.symbols[i];
        if (!IsValidSymb(symbol)) {
            continue;
        }
        const ErrorCode result = LoadSymbol(out, list, i, symbol.location, isInput, mode, stage);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, const cmpbe_chunk_ESYM& exports,
                        bool isInput, ApiMode mode, ShaderStage stage)
{
    return LoadExported(out, list, exports, isInput, mode, stage, true, nullptr);
}

ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, const cmpbe_chunk_ESYM& exports,
                        bool isInput, ApiMode mode, bool& positionAndPointSize, ShaderStage stage)
{
    return LoadExported(out, list, exports, isInput, mode, stage, false, &positionAndPointSize);
}

namespace {

constexpr uint32_t SEMANTICS_USER = 0;
constexpr uint32_t INDEX_BUCKETS = 10;
// A per-vertex element's vertex takes the ten key bits between the
// location and the tag: patches have at most 32 vertices.
constexpr uint32_t VERTEX_KEY_MASK = 0x3FF;

// The low bits keep three families of keys apart: 00 for user variables matched by location, 10
// for those matched by name, and a set lowest bit for built-ins. Both stages must build their keys
// here for linking to work.
uint32_t InterfaceKey(const Variable& v, uint32_t nameNumber)
{
    if (v.semantics == SEMANTICS_USER) {
        // Name numbers start at 1 and are given only in GLES, so Vulkan passes 0 and uses the
        // location form even without a location.
        if (nameNumber != 0 && v.location == LOCATION_NONE) {
            return uint32_t{v.scalarType.tag} << 28 | uint32_t{v.leafIndex} << 15 | nameNumber << 2 | 2;
        }
        // Scalar tag 1, vertex 2 and location 5 give 0x10000000 | 0x80000 | 0x14 = 0x10080014.
        return uint32_t{v.scalarType.tag} << 28 | (uint32_t{v.vertex} & VERTEX_KEY_MASK) << 18 |
               uint32_t{v.location} << 2;
    }
    // A primitive id written for the next stage links to that stage's input.
    const uint32_t semantics =
        v.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID_OUTPUT || v.semantics == CMPBE_SEMANTICS_TES_PRIMITIVE_ID
            ? CMPBE_SEMANTICS_PRIMITIVE_ID
            : v.semantics;
    // Semantics 3 with leaf 2 gives 0x30000 | 4 | 1 = 0x30005.
    return semantics << 16 | uint32_t{v.leafIndex} << 1 | 1;
}

}  // namespace

ErrorCode InterfaceInfo::Init(const cmpbe_chunk_SSYM& inputs, const VariableVector* previousOutputs,
                              ShaderStage stage)
{
    m_inputs.Clear();
    const ErrorCode result = LoadVariables(m_inputs, inputs, true, m_apiMode, stage);
    return result != EC_SUCCESS ? result : InitInternal(previousOutputs, stage);
}

ErrorCode InterfaceInfo::Init(const VariableVector& inputs, const VariableVector* previousOutputs,
                              ShaderStage stage)
{
    m_inputs.Clear();
    if (!m_inputs.Reserve(inputs.Size())) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint64_t i = 0; i < inputs.Size(); ++i) {
        // The push can succeed although the copied name found no memory, so the name's lost mark
        // is checked as well.
        if (!m_inputs.PushBack(inputs[i]) || m_inputs[i].name.Lost()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return InitInternal(previousOutputs, stage);
}

// Called for the inputs and then for the previous outputs with the same name table, so that a name
// used on both sides gets the same number and hence equal keys.
ErrorCode InterfaceInfo::CreateIndex(const VariableVector& vars, Index& index)
{
    for (uint64_t i = 0; i < vars.Size(); ++i) {
        uint32_t nameNumber = 0;
        if (m_apiMode == ApiMode::GLES) {
            const std::string_view name = vars[i].name.View();
            auto found = m_names.Find(name);
            if (found != m_names.End()) {
                nameNumber = found->second;
            } else {
                nameNumber = ++m_nameCount;
                if (!m_names.Emplace(name, nameNumber).second) {
                    return EC_OUT_OF_HOST_MEMORY;
                }
            }
        }
        // The map answers an entry it could not take with its end and a
        // key it already holds with that entry: only the first is memory.
        const auto entered = index.Emplace(InterfaceKey(vars[i], nameNumber), static_cast<uint32_t>(i));
        if (!entered.second) {
            if (entered.first == index.End()) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            KREL_LOG_ERROR(LOG_MODULE_CORE, "stage interface: variable %llu repeats the key of variable %u\n",
                           static_cast<unsigned long long>(i), entered.first->second);
            return EC_FAILURE;
        }
    }
    return EC_SUCCESS;
}

ErrorCode InterfaceInfo::InitInternal(const VariableVector* previousOutputs, ShaderStage stage)
{
    // The object may be initialised again, and name numbers mean something only within one run, so
    // the old index, names and counter go together.
    m_index.Clear();
    m_names.Clear();
    m_nameCount = 0;
    if (!m_index.Init(INDEX_BUCKETS) || (m_apiMode == ApiMode::GLES && !m_names.Init(INDEX_BUCKETS))) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = CreateIndex(m_inputs, m_index);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (previousOutputs != nullptr) {
        Index outputs(m_inputs.GetAllocator());
        if (!outputs.Init(INDEX_BUCKETS)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        result = CreateIndex(*previousOutputs, outputs);
        if (result != EC_SUCCESS) {
            return result;
        }
        for (auto it = m_index.Begin(); it != m_index.End(); ++it) {
            auto match = outputs.Find(it->first);
            if (match != outputs.End()) {
                // Points into the caller's vector, which must outlive this object's use of the
                // link and must not reallocate meanwhile. An input without a match is left
                // untouched.
                m_inputs[it->second].linkedOutput = &(*previousOutputs)[match->second];
            }
        }
    }
    // Has to follow the linking, which needs the interface keys. Only after this step does the
    // index hold the keys that GetVar and FindVar look up; other stages keep their interface keys.
    if (stage == SHADER_KIND_FRAGMENT) {
        m_index.Clear();
        for (uint64_t i = 0; i < m_inputs.Size(); ++i) {
            const uint32_t key = GetFsVaryingKey(m_inputs[i].symbolIndex, m_inputs[i].leafIndex);
            if (!m_index.Emplace(key, static_cast<uint32_t>(i)).second) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    return EC_SUCCESS;
}

// For leaves known to exist: there is no answer for a missing key here, so use FindVar when the
// leaf may be absent.
const Variable& InterfaceInfo::GetVar(uint16_t symbolIndex, uint16_t leafIndex) const
{
    return m_inputs[m_index.At(GetFsVaryingKey(symbolIndex, leafIndex))];
}

const Variable* InterfaceInfo::FindVar(uint16_t symbolIndex, uint16_t leafIndex) const
{
    const auto it = m_index.Find(GetFsVaryingKey(symbolIndex, leafIndex));
    // The position is also checked against the list, so an index entry beyond the current inputs
    // answers null instead of reading past the end.
    if (it == m_index.End() || it->second >= m_inputs.Size()) {
        return nullptr;
    }
    return &m_inputs[it->second];
}

// Compares addresses, not contents: only a reference into this object's own inputs is found, and a
// copy of one gives all ones.
uint32_t InterfaceInfo::GetInputVarIndex(const Variable& var) const
{
    for (uint64_t i = 0; i < m_inputs.Size(); ++i) {
        if (&m_inputs[i] == &var) {
            return static_cast<uint32_t>(i);
        }
    }
    return 0xFFFFFFFF;
}

uint16_t GetSymbLocation(ApiMode mode, const cmpbe_chunk_SYMB& symbol, bool flag)
{
    return mode == ApiMode::GLES && flag ? static_cast<uint16_t>(symbol.location & 0xFFFF) : symbol.io_location;
}

// Size in bytes of one record of these variables, four bytes a component. Exempt variables and
// point sizes add nothing.
uint32_t GetVarStride(const VariableVector& vars)
{
    uint32_t stride = 0;
    for (uint64_t i = 0; i < vars.Size(); ++i) {
        const Variable& v = vars[i];
        if (v.strideExempt || v.semantics == CMPBE_SEMANTICS_POINT_SIZE || v.semantics == CMPBE_SEMANTICS_POINT_SIZE_ALT) {
            continue;
        }
        stride += v.paddedVec3 ? 16 : 4U * v.scalarType.component_count;
        // A position takes one word beyond its components: a vec4 position adds 16 + 4 = 20, and
        // an unpadded vec3 and a vec2 beside it bring the stride to 40.
        if (v.semantics == CMPBE_SEMANTICS_POSITION || v.semantics == CMPBE_SEMANTICS_POSITION_ALT) {
            stride += 4;
        }
    }
    return stride;
}

}  // namespace Core
