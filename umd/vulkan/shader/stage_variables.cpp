/*
 * Flattens a stage's symbol list into Variable leaves and adds up the bytes of such a list.
 * LoadVariables starts a fresh SymbolWalk for each valid symbol; Run splits it into top-level
 * members, Walk recurses through structs, arrays and matrices, and Leaf appends to the caller's
 * list. Location, leaf number and pull position live in the walk and run on from leaf to leaf,
 * while the offset travels by reference so that an array element starts where the one before it
 * ended.
 */
#include "umd/vulkan/shader/stage_variables.h"

#include "umd/vulkan/shader/chunk_records.h"
#include "umd/vulkan/shader/shader_kind.h"

namespace Core {
namespace {

constexpr uint32_t SEMANTICS_BLOCK = 74;
constexpr uint32_t INTERPOLATION_MODE_FLAT = 2;
constexpr uint16_t LOCATION_NONE = 0xFFFF;

// Steps by the chunk format's stride in bytes, not by the size of the C++ struct, so plain
// indexing must not replace it.
const cmpbe_chunk_member& MemberAt(const cmpbe_chunk_member* members, uint32_t i)
{
    return *reinterpret_cast<const cmpbe_chunk_member*>(reinterpret_cast<const uint8_t*>(members) +
                                                        i * CMPBE_CHUNK_MEMBER_STRIDE);
}

// One symbol being turned into leaves.
class SymbolWalk {
public:
    SymbolWalk(VariableVector& out, const cmpbe_chunk_SYMB& symbol, uint16_t index, bool isInput, ApiMode mode,
               ShaderStage stage)
        : m_out(out), m_symbol(symbol), m_index(index), m_isInput(isInput), m_mode(mode), m_stage(stage)
    {
        const bool binningInput = isInput && stage == SHADER_STAGE_BINNING_VERTEX;
        m_location = mode == ApiMode::GLES && binningInput ? static_cast<uint16_t>(symbol.location & 0xFFFF)
                                                           : symbol.io_location;
        m_strideExempt = (symbol.flags & CMPBE_SYMB_FLAG_STRIDE_EXEMPT) != 0;
        // In GLES, a decoration of kind 8 on a symbol with members freezes the pull position: Leaf
        // stops advancing it, so the symbol's leaves all get 0.
        for (uint32_t i = 0; i < symbol.type.decoration_count && symbol.type.decorations != nullptr; ++i) {
            m_pullActive = m_pullActive || symbol.type.decorations[i].kind == 8;
        }
        m_pullActive = m_pullActive && symbol.type.members != nullptr;
    }

    ErrorCode Run(uint32_t start)
    {
        const cmpbe_chunk_type& type = m_symbol.type;
        if (type.members != nullptr) {
            for (uint32_t i = 0; i < type.members->member_count && type.members->members != nullptr; ++i) {
                const cmpbe_chunk_member& member = MemberAt(type.members->members, i);
                // For members of semantics 0, an own location wins and one without continues the
                // running count. From symbol location 2, a one-leaf member gets 2, the next
                // without a location gets 3, and one that says 7 jumps to 7.
                if (member.semantics == 0 && (m_location == LOCATION_NONE || member.io_location != LOCATION_NONE)) {
                    m_location = member.io_location;
                }
                if (m_symbol.semantics == SEMANTICS_BLOCK) {
                    m_leaf = 0;
                }
                uint32_t offset = start + MemberOffset(member);
                // An inactive member is still walked: nothing is appended, but location, leaf
                // number and pull position advance, so the active members after it keep their
                // numbers.
                m_recording = member.active != 0;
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
    uint32_t MemberOffset(const cmpbe_chunk_member& member) const
    {
        const bool quarter = m_mode == ApiMode::GLES && m_stage == SHADER_KIND_GEOMETRY && !m_isInput &&
                             member.semantics == 0;
        return quarter ? member.offset / 4 : member.offset;
    }

    // Takes the first shape the type has, in this order: scalar, interface members, members,
    // array, matrix. A type with none of them adds nothing and succeeds.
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
            // Members are placed from this fixed base, not one after another, and `offset` ends
            // where the last one did. With base 8 and two-component members at 0 and 4, they start
            // at 8 and 12 and leave 14.
            const uint32_t base = offset;
            for (uint32_t i = 0; i < count && members != nullptr; ++i) {
                const cmpbe_chunk_member& member = MemberAt(members, i);
                uint32_t own = base + MemberOffset(member);
                const ErrorCode result = Walk(member.type, member.semantics, own);
                if (result != EC_SUCCESS) {
                    return result;
                }
                offset = own;
            }
            return EC_SUCCESS;
        }
        if (type.array != nullptr && type.array->element != nullptr) {
            const bool realign = m_realign;
            for (uint32_t i = 0; i < type.array->length; ++i) {
                // From the second element on, an array of structs in the vertex stage's outputs
                // lets Leaf realign. The outer setting is put back on both ways out, since arrays
                // nest.
                if (i > 0 && !m_isInput && m_stage == SHADER_KIND_VERTEX && type.array->element->members != nullptr) {
                    m_realign = true;
                }
                const ErrorCode result = Walk(*type.array->element, semantics, offset);
                if (result != EC_SUCCESS) {
                    m_realign = realign;
                    return result;
                }
            }
            m_realign = realign;
            return EC_SUCCESS;
        }
        if (type.matrix != nullptr && type.matrix->column != nullptr) {
            for (uint32_t i = 0; i < type.matrix->column_count; ++i) {
                const ErrorCode result = Leaf(*type.matrix->column, semantics, offset);
                if (result != EC_SUCCESS) {
                    return result;
                }
            }
        }
        return EC_SUCCESS;
    }

    ErrorCode Leaf(const cmpbe_chunk_scalar& scalar, uint32_t semantics, uint32_t& offset)
    {
        const uint32_t n = scalar.component_count;
        if (m_recording) {
            const bool flat = (scalar.aux_qualifier & 7U) == INTERPOLATION_MODE_FLAT;
            // Where flat and non-flat leaves meet, the later one moves up to a multiple of 4:
            // offset 6 becomes 8. The comparison is with the last leaf in the list, hence the
            // check for an empty one.
            if (m_realign && offset % 4 != 0 && m_out.Size() != 0 &&
                (((m_out[m_out.Size() - 1].qualifier & 7U) == INTERPOLATION_MODE_FLAT) != flat)) {
                offset = (offset + 3) & ~3U;
            }
            Variable leaf;
            leaf.symbolIndex = m_index;
            leaf.location = m_location;
            leaf.leafIndex = m_leaf;
            leaf.semantics = semantics;
            leaf.offset = offset;
            leaf.pullPosition = m_pullPosition;
            leaf.componentCount = n;
            leaf.qualifier = scalar.aux_qualifier;
            leaf.tag = scalar.tag;
            leaf.strideExempt = m_strideExempt;
            // GetVarStride relies on this flag: the offset moves on by 4 components here, and the
            // stride counts 16 bytes there.
            leaf.paddedVec3 = m_mode == ApiMode::GLES && !m_isInput && m_stage != SHADER_KIND_VERTEX && n == 3;
            if (!m_out.PushBack(leaf)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            offset += leaf.paddedVec3 ? 4 : n;
        }
        // LOCATION_NONE is the largest 16-bit value, so counting it up would wrap to 0 and look
        // like a real location.
        if (m_location != LOCATION_NONE) {
            ++m_location;
        }
        ++m_leaf;
        // A three-component leaf takes four places: leaves of 3 and 2 components get positions 0
        // and 4.
        if (m_mode == ApiMode::VULKAN || !m_pullActive) {
            m_pullPosition += n == 3 ? 4 : n;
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
    uint32_t m_pullPosition = 0;
    bool m_strideExempt = false;
    bool m_pullActive = false;
    bool m_recording = true;
    bool m_realign = false;
};

}  // namespace

ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, bool isInput, ApiMode mode,
                        ShaderStage stage)
{
    for (uint32_t i = 0; i < list.count && list.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = list.symbols[i];
        if (!IsValidSymb(symbol)) {
            continue;
        }
        // The index counts skipped symbols too: with symbol 0 invalid, the first leaf carries 1.
        SymbolWalk walk(out, symbol, static_cast<uint16_t>(i), isInput, mode, stage);
        const ErrorCode result = walk.Run(symbol.location);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Sums sizes without looking at offsets; an empty list gives 0. A four-component leaf, a padded
// one and a single component of semantics 64 give 16 + 16 + (4 + 4) = 40.
uint32_t GetVarStride(const VariableVector& vars)
{
    uint32_t stride = 0;
    for (uint64_t i = 0; i < vars.Size(); ++i) {
        const Variable& v = vars[i];
        if (v.strideExempt || v.semantics == 65 || v.semantics == 71) {
            continue;
        }
        stride += v.paddedVec3 ? 16 : 4 * v.componentCount;
        if (v.semantics == 64 || v.semantics == 70) {
            stride += 4;
        }
    }
    return stride;
}

}  // namespace Core
