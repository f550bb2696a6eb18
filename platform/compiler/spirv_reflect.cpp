// Reads a module's interface from its SPIR-V words.  Only what the chunk
// records carry is collected; every index and length is checked against the
// module, so a module the validator let through cannot make it read past
// the words it was given.
#include "platform/compiler/spirv_reflect.h"

#include <spirv-tools/libspirv.h>
#include <vulkan/vulkan_core.h>

#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/compiler/cmpbe_api.h"

namespace Compiler {
namespace {

constexpr uint32_t MAX_ID_BOUND = 1u << 22;

enum Op : uint32_t {
    OP_NAME = 5,
    OP_MEMBER_NAME = 6,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_MATRIX = 24,
    OP_TYPE_IMAGE = 25,
    OP_TYPE_SAMPLER = 26,
    OP_TYPE_SAMPLED_IMAGE = 27,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_RUNTIME_ARRAY = 29,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_CONSTANT_COMPOSITE = 44,
    OP_SPEC_CONSTANT = 50,
    OP_SPEC_CONSTANT_COMPOSITE = 51,
    OP_VARIABLE = 59,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_COPY_MEMORY = 63,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
};

enum Decoration : uint32_t {
    DEC_SPEC_ID = 1,
    DEC_BLOCK = 2,
    DEC_BUFFER_BLOCK = 3,
    DEC_ARRAY_STRIDE = 6,
    DEC_MATRIX_STRIDE = 7,
    DEC_BUILTIN = 11,
    DEC_NO_PERSPECTIVE = 13,
    DEC_FLAT = 14,
    DEC_PATCH = 15,
    DEC_LOCATION = 30,
    DEC_COMPONENT = 31,
    DEC_BINDING = 33,
    DEC_DESCRIPTOR_SET = 34,
    DEC_OFFSET = 35,
    DEC_XFB_BUFFER = 36,
    DEC_XFB_STRIDE = 37,
};

enum StorageClass : uint32_t {
    SC_UNIFORM_CONSTANT = 0,
    SC_INPUT = 1,
    SC_UNIFORM = 2,
    SC_OUTPUT = 3,
    SC_PRIVATE = 6,
    SC_FUNCTION = 7,
    SC_PUSH_CONSTANT = 9,
    SC_STORAGE_BUFFER = 12,
};

constexpr uint32_t EXECUTION_MODE_XFB = 11;
constexpr uint32_t EXECUTION_MODE_LOCAL_SIZE = 17;
// The geometry stage's execution modes.
constexpr uint32_t EXECUTION_MODE_INVOCATIONS = 0;
constexpr uint32_t EXECUTION_MODE_INPUT_POINTS = 19;
constexpr uint32_t EXECUTION_MODE_INPUT_TRIANGLES_ADJACENCY = 23;
constexpr uint32_t EXECUTION_MODE_OUTPUT_VERTICES = 26;
constexpr uint32_t EXECUTION_MODE_OUTPUT_POINTS = 27;
constexpr uint32_t EXECUTION_MODE_OUTPUT_TRIANGLE_STRIP = 29;
// The tessellation execution modes and the code each gives its record field.
constexpr uint32_t EXECUTION_MODE_SPACING_EQUAL = 1;
constexpr uint32_t EXECUTION_MODE_SPACING_FRACTIONAL_EVEN = 2;
constexpr uint32_t EXECUTION_MODE_SPACING_FRACTIONAL_ODD = 3;
constexpr uint32_t EXECUTION_MODE_VERTEX_ORDER_CW = 4;
constexpr uint32_t EXECUTION_MODE_VERTEX_ORDER_CCW = 5;
constexpr uint32_t EXECUTION_MODE_POINT_MODE = 10;
constexpr uint32_t EXECUTION_MODE_TRIANGLES = 22;
constexpr uint32_t EXECUTION_MODE_QUADS = 24;
constexpr uint32_t EXECUTION_MODE_ISOLINES = 25;
constexpr uint32_t BUILTIN_INVOCATION_ID = 8;
constexpr uint32_t BUILTIN_WORKGROUP_SIZE = 25;
constexpr uint32_t NONE = 0xFFFFFFFFu;

// Instructions that end or demote a fragment invocation.
constexpr uint32_t OP_KILL = 252;
constexpr uint32_t OP_TERMINATE_INVOCATION = 4416;
constexpr uint32_t OP_DEMOTE_TO_HELPER_INVOCATION = 5380;

struct IdInfo {
    uint32_t op = 0;
    uint32_t operands[3] = {NONE, NONE, NONE};  // type-specific
    // An image type's arrayed, multisampled and sampled operands (its
    // sampled type, dimension and depth are the first three).
    uint32_t imageOperands[3] = {0, 0, 0};
    std::vector<uint32_t> members;             // struct member types
    uint32_t constant = 0;
    bool hasConstant = false;
    std::string name;
    bool block = false;
    bool bufferBlock = false;
    uint32_t builtin = NONE;
    bool patch = false;
    uint32_t specId = NONE;
    uint32_t location = NONE;
    uint32_t component = 0;
    uint32_t binding = NONE;
    uint32_t set = NONE;
    uint32_t arrayStride = 0;
    uint32_t interpolation = 0;
    std::vector<uint32_t> memberOffsets;
    std::vector<uint32_t> memberMatrixStrides;
    // Transform-feedback buffer (plus one, 0 for none) and stride, of the
    // variable itself and of each member of a block type; an output is
    // captured only where it also has an offset (1 in memberHasOffset).
    uint32_t xfbBuffer = 0;
    uint32_t xfbStride = 0;
    bool hasOffset = false;
    std::vector<uint32_t> memberXfbBuffers;
    std::vector<uint32_t> memberXfbStrides;
    std::vector<uint32_t> memberHasOffset;
    // The BuiltIn of each member of a block type, NONE for a member that is
    // none.
    std::vector<uint32_t> memberBuiltins;
    // An access chain's second index, NONE when it has fewer.
    uint32_t secondIndex = NONE;
};

// Execution model of each stage id, NONE where SPIR-V has none we take.
uint32_t ModelOfStage(uint32_t stage)
{
    switch (stage) {
    case CMPBE_V2_STAGE_VERTEX:
        return 0;
    case CMPBE_V2_STAGE_TESS_CONTROL:
        return 1;
    case CMPBE_V2_STAGE_TESS_EVAL:
        return 2;
    case CMPBE_V2_STAGE_GEOMETRY:
        return 3;
    case CMPBE_V2_STAGE_FRAGMENT:
        return 4;
    case CMPBE_V2_STAGE_COMPUTE:
        return 5;
    default:
        return NONE;
    }
}

class Walker {
public:
    Walker(const uint32_t* words, size_t count, const VkSpecializationInfo* specialization)
        : m_words(words), m_count(count), m_specialization(specialization)
    {
    }

    bool Parse()
    {
        if (m_count < 5 || m_words[0] != SPIRV_MAGIC || m_words[3] == 0 || m_words[3] > MAX_ID_BOUND) {
            return false;
        }
        m_bound = m_words[3];
        for (size_t at = 5; at < m_count;) {
            const uint32_t wordCount = m_words[at] >> 16;
            const uint32_t op = m_words[at] & 0xFFFF;
            if (wordCount == 0 || wordCount > m_count - at) {
                return false;
            }
            if (!Instruction(op, m_words + at + 1, wordCount - 1)) {
                return false;
            }
            at += wordCount;
        }
        return true;
    }

    // The bound is the module's word and may be far above the ids it uses,
    // so records are made only for the ids that instructions name.
    IdInfo* Id(uint32_t id) { return id < m_bound ? &m_ids[id] : nullptr; }

    struct EntryPoint {
        uint32_t model = NONE;
        uint32_t function = NONE;
        std::string name;
        std::vector<uint32_t> interface;
    };
    std::vector<EntryPoint> m_entryPoints;
    std::vector<std::pair<uint32_t, uint32_t>> m_localSizes;  // function, first word index
    std::vector<uint32_t> m_xfbFunctions;                      // entry functions that capture outputs
    struct Mode {
        uint32_t function;
        uint32_t mode;
        uint32_t literal;
    };
    std::vector<Mode> m_modes;
    // Every store's pointer and object, and the targets of memory copies.
    std::vector<std::pair<uint32_t, uint32_t>> m_stores;
    uint32_t m_workgroupSize = NONE;  // the constant decorated as the built-in
    // Some function of the module discards fragments; the module's
    // functions are not told apart by entry point.
    bool m_discards = false;
    std::vector<uint32_t> m_variables;
    const uint32_t* m_words;
    size_t m_count;

private:
    // A literal string's words: returns the words it took, 0 when it has
    // no terminator within n words.
    static size_t String(const uint32_t* at, size_t n, std::string& out)
    {
        const char* text = reinterpret_cast<const char*>(at);
        const size_t length = strnlen(text, n * 4);
        if (length == n * 4) {
            return 0;
        }
        out.assign(text, length);
        return length / 4 + 1;
    }

    bool Instruction(uint32_t op, const uint32_t* w, size_t n)
    {
        IdInfo* id = nullptr;
        switch (op) {
        case OP_NAME:
            if (n < 2 || (id = Id(w[0])) == nullptr) {
                return false;
            }
            return String(w + 1, n - 1, id->name) != 0;
        case OP_ENTRY_POINT: {
            if (n < 3) {
                return false;
            }
            EntryPoint entry;
            entry.model = w[0];
            entry.function = w[1];
            const size_t taken = String(w + 2, n - 2, entry.name);
            if (taken == 0) {
                return false;
            }
            entry.interface.assign(w + 2 + taken, w + n);
            m_entryPoints.push_back(std::move(entry));
            return true;
        }
        case OP_EXECUTION_MODE:
            if (n >= 5 && w[1] == EXECUTION_MODE_LOCAL_SIZE) {
                m_localSizes.emplace_back(w[0], static_cast<uint32_t>(w + 2 - m_words));
            }
            if (n >= 2 && w[1] == EXECUTION_MODE_XFB) {
                m_xfbFunctions.push_back(w[0]);
            }
            if (n >= 2) {
                m_modes.push_back({w[0], w[1], n >= 3 ? w[2] : 0});
            }
            return n >= 2;
        case OP_LOAD:
            if (n < 3 || (id = Id(w[1])) == nullptr) {
                return false;
            }
            id->op = op;
            id->operands[0] = w[2];
            return true;
        case OP_ACCESS_CHAIN:
        case OP_IN_BOUNDS_ACCESS_CHAIN:
            if (n < 3 || (id = Id(w[1])) == nullptr) {
                return false;
            }
            id->op = op;
            id->operands[0] = w[2];                            // base
            id->operands[1] = n > 3 ? w[3] : NONE;             // first index
            id->operands[2] = static_cast<uint32_t>(n - 3);    // index count
            id->secondIndex = n > 4 ? w[4] : NONE;
            return true;
        case OP_STORE:
            if (n >= 2) {
                m_stores.emplace_back(w[0], w[1]);
            }
            return n >= 2;
        case OP_COPY_MEMORY:
            if (n >= 2) {
                m_stores.emplace_back(w[0], NONE);
            }
            return n >= 2;
        case OP_DECORATE:
            if (n < 2 || (id = Id(w[0])) == nullptr) {
                return false;
            }
            Decorate(*id, w[1], n > 2 ? w[2] : 0);
            if (w[1] == DEC_BUILTIN && n > 2 && w[2] == BUILTIN_WORKGROUP_SIZE) {
                m_workgroupSize = w[0];
            }
            return true;
        case OP_MEMBER_DECORATE: {
            if (n < 3 || (id = Id(w[0])) == nullptr || w[1] > 0xFFFF) {
                return false;
            }
            const uint32_t value = n > 3 ? w[3] : 0;
            if (w[2] == DEC_OFFSET) {
                SetMember(id->memberOffsets, w[1], value);
                SetMember(id->memberHasOffset, w[1], 1);
            } else if (w[2] == DEC_MATRIX_STRIDE) {
                SetMember(id->memberMatrixStrides, w[1], value);
            } else if (w[2] == DEC_XFB_BUFFER) {
                SetMember(id->memberXfbBuffers, w[1], value == NONE ? NONE : value + 1);
            } else if (w[2] == DEC_XFB_STRIDE) {
                SetMember(id->memberXfbStrides, w[1], value);
            } else if (w[2] == DEC_BUILTIN) {
                if (id->memberBuiltins.size() <= w[1]) {
                    id->memberBuiltins.resize(w[1] + 1, NONE);
                }
                id->memberBuiltins[w[1]] = value;
            }
            return true;
        }
        case OP_TYPE_BOOL:
        case OP_TYPE_INT:
        case OP_TYPE_FLOAT:
        case OP_TYPE_VECTOR:
        case OP_TYPE_MATRIX:
        case OP_TYPE_IMAGE:
        case OP_TYPE_SAMPLER:
        case OP_TYPE_SAMPLED_IMAGE:
        case OP_TYPE_ARRAY:
        case OP_TYPE_RUNTIME_ARRAY:
        case OP_TYPE_POINTER:
            if (n < 1 || (id = Id(w[0])) == nullptr) {
                return false;
            }
            id->op = op;
            for (size_t i = 1; i < n && i <= 3; ++i) {
                id->operands[i - 1] = w[i];
            }
            for (size_t i = 4; op == OP_TYPE_IMAGE && i < n && i <= 6; ++i) {
                id->imageOperands[i - 4] = w[i];
            }
            return true;
        case OP_TYPE_STRUCT:
            if (n < 1 || (id = Id(w[0])) == nullptr) {
                return false;
            }
            id->op = op;
            id->members.assign(w + 1, w + n);
            return true;
        case OP_CONSTANT:
        case OP_SPEC_CONSTANT:
            if (n < 3 || (id = Id(w[1])) == nullptr) {
                return false;
            }
            id->hasConstant = true;
            id->constant = w[2];
            // Decorations come before constants, so the id is known here.
            if (op == OP_SPEC_CONSTANT && id->specId != NONE) {
                Specialize(id->specId, id->constant);
            }
            return true;
        case OP_CONSTANT_COMPOSITE:
        case OP_SPEC_CONSTANT_COMPOSITE:
            if (n < 2 || (id = Id(w[1])) == nullptr) {
                return false;
            }
            id->op = op;
            id->members.assign(w + 2, w + n);
            return true;
        case OP_VARIABLE:
            if (n < 3 || (id = Id(w[1])) == nullptr) {
                return false;
            }
            id->op = op;
            id->operands[0] = w[0];  // pointer type
            id->operands[1] = w[2];  // storage class
            m_variables.push_back(w[1]);
            return true;
        case OP_KILL:
        case OP_TERMINATE_INVOCATION:
        case OP_DEMOTE_TO_HELPER_INVOCATION:
            m_discards = true;
            return true;
        default:
            return true;
        }
    }

    // The application's value of the 32-bit constant specId, where it gives
    // one that lies within its data.
    void Specialize(uint32_t specId, uint32_t& value) const
    {
        const VkSpecializationInfo* info = m_specialization;
        if (info == nullptr || info->pMapEntries == nullptr || info->pData == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < info->mapEntryCount; ++i) {
            const VkSpecializationMapEntry& entry = info->pMapEntries[i];
            if (entry.constantID == specId && entry.size == sizeof(uint32_t) && entry.offset <= info->dataSize &&
                info->dataSize - entry.offset >= sizeof(uint32_t)) {
                memcpy(&value, static_cast<const uint8_t*>(info->pData) + entry.offset, sizeof(uint32_t));
                return;
            }
        }
    }

    static void SetMember(std::vector<uint32_t>& values, uint32_t member, uint32_t value)
    {
        if (values.size() <= member) {
            values.resize(member + 1, 0);
        }
        values[member] = value;
    }

    static void Decorate(IdInfo& id, uint32_t decoration, uint32_t value)
    {
        switch (decoration) {
        case DEC_BLOCK:
            id.block = true;
            break;
        case DEC_SPEC_ID:
            id.specId = value;
            break;
        case DEC_BUFFER_BLOCK:
            id.bufferBlock = true;
            break;
        case DEC_ARRAY_STRIDE:
            id.arrayStride = value;
            break;
        case DEC_BUILTIN:
            id.builtin = value;
            break;
        case DEC_FLAT:
            id.interpolation = INTERPOLATION_FLAT;
            break;
        case DEC_PATCH:
            id.patch = true;
            break;
        case DEC_NO_PERSPECTIVE:
            id.interpolation = INTERPOLATION_NO_PERSPECTIVE;
            break;
        case DEC_LOCATION:
            id.location = value;
            break;
        case DEC_COMPONENT:
            id.component = value;
            break;
        case DEC_BINDING:
            id.binding = value;
            break;
        case DEC_DESCRIPTOR_SET:
            id.set = value;
            break;
        case DEC_XFB_BUFFER:
            id.xfbBuffer = value == NONE ? NONE : value + 1;
            break;
        case DEC_XFB_STRIDE:
            id.xfbStride = value;
            break;
        case DEC_OFFSET:
            id.hasOffset = true;
            break;
        default:
            break;
        }
    }

    std::unordered_map<uint32_t, IdInfo> m_ids;
    const VkSpecializationInfo* m_specialization;
    uint32_t m_bound = 0;
};

class Collector {
public:
    Collector(Walker& walker, Reflection& out, MemoryLocationFn location, const void* user)
        : m_walker(walker), m_out(out), m_location(location), m_user(user)
    {
    }

    // Bytes a type takes in a block; depth guards against self-reference.
    uint32_t SizeOf(uint32_t typeId, uint32_t depth = 0)
    {
        const IdInfo* type = m_walker.Id(typeId);
        if (type == nullptr || depth > 32) {
            return 0;
        }
        switch (type->op) {
        case OP_TYPE_BOOL:
            return 4;
        case OP_TYPE_INT:
        case OP_TYPE_FLOAT:
            return type->operands[0] == NONE ? 0 : type->operands[0] / 8;
        case OP_TYPE_VECTOR:
        case OP_TYPE_MATRIX:
            return Clamp(uint64_t(SizeOf(type->operands[0], depth + 1)) * CountOf(type->operands[1]));
        case OP_TYPE_ARRAY: {
            const uint64_t stride = type->arrayStride != 0 ? type->arrayStride : SizeOf(type->operands[0], depth + 1);
            return Clamp(stride * LengthOf(type->operands[1]));
        }
        case OP_TYPE_STRUCT: {
            uint64_t end = 0;
            for (size_t i = 0; i < type->members.size(); ++i) {
                const uint64_t offset = i < type->memberOffsets.size() ? type->memberOffsets[i] : 0;
                const uint64_t member = offset + SizeOf(type->members[i], depth + 1);
                end = member > end ? member : end;
            }
            return Clamp(end);
        }
        default:
            return 0;
        }
    }

    static uint32_t Clamp(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }
    static uint32_t CountOf(uint32_t value) { return value == NONE ? 0 : value; }

    uint32_t LengthOf(uint32_t constantId)
    {
        const IdInfo* constant = m_walker.Id(constantId);
        return constant != nullptr && constant->hasConstant ? constant->constant : 0;
    }

    // The kind of an image type: a texture by its dimension, arrayness,
    // depth comparison (only where it samples through a combined sampler)
    // and the class of its texels, or a storage image likewise.  The
    // drivers know no one-dimensional or rectangle kinds: those read as
    // their two-dimensional kin.  Storage images have no multisampled
    // kinds and read as single-sampled ones.
    uint32_t ImageKind(const IdInfo& image, bool combined)
    {
        enum Dim : uint32_t { DIM_1D, DIM_2D, DIM_3D, DIM_CUBE, DIM_RECT, DIM_BUFFER, DIM_SUBPASS };
        enum Shape : uint32_t { PLAIN, VOLUME, CUBE, ARRAY, CUBE_ARRAY, MS, MS_ARRAY, BUFFER, SHAPES };
        enum Class : uint32_t { FLOAT, INT, UINT, CLASSES };
        static constexpr uint32_t TEXTURES[CLASSES][SHAPES] = {
            {CMPBE_KIND_SAMPLER_2D, CMPBE_KIND_SAMPLER_3D, CMPBE_KIND_SAMPLER_CUBE, CMPBE_KIND_SAMPLER_2D_ARRAY,
             CMPBE_KIND_SAMPLER_CUBE_ARRAY, CMPBE_KIND_SAMPLER_2D_MS, CMPBE_KIND_SAMPLER_2D_MS_ARRAY,
             CMPBE_KIND_SAMPLER_BUFFER},
            {CMPBE_KIND_INT_SAMPLER_2D, CMPBE_KIND_INT_SAMPLER_3D, CMPBE_KIND_INT_SAMPLER_CUBE,
             CMPBE_KIND_INT_SAMPLER_2D_ARRAY, CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY, CMPBE_KIND_INT_SAMPLER_2D_MS,
             CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY, CMPBE_KIND_INT_SAMPLER_BUFFER},
            {CMPBE_KIND_UINT_SAMPLER_2D, CMPBE_KIND_UINT_SAMPLER_3D, CMPBE_KIND_UINT_SAMPLER_CUBE,
             CMPBE_KIND_UINT_SAMPLER_2D_ARRAY, CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY, CMPBE_KIND_UINT_SAMPLER_2D_MS,
             CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY, CMPBE_KIND_UINT_SAMPLER_BUFFER},
        };
        // Shadow forms exist for the plain, cube and arrayed float shapes.
        static constexpr uint32_t SHADOWS[SHAPES] = {
            CMPBE_KIND_SAMPLER_2D_SHADOW, 0, CMPBE_KIND_SAMPLER_CUBE_SHADOW, CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW,
            CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW, 0, 0, 0};
        static constexpr uint32_t STORAGE[CLASSES][SHAPES] = {
            {CMPBE_KIND_IMAGE_2D, CMPBE_KIND_IMAGE_3D, CMPBE_KIND_IMAGE_CUBE, CMPBE_KIND_IMAGE_2D_ARRAY,
             CMPBE_KIND_IMAGE_CUBE_ARRAY, CMPBE_KIND_IMAGE_2D, CMPBE_KIND_IMAGE_2D_ARRAY, CMPBE_KIND_IMAGE_BUFFER},
            {CMPBE_KIND_INT_IMAGE_2D, CMPBE_KIND_INT_IMAGE_3D, CMPBE_KIND_INT_IMAGE_CUBE,
             CMPBE_KIND_INT_IMAGE_2D_ARRAY, CMPBE_KIND_INT_IMAGE_CUBE_ARRAY, CMPBE_KIND_INT_IMAGE_2D,
             CMPBE_KIND_INT_IMAGE_2D_ARRAY, CMPBE_KIND_INT_IMAGE_BUFFER},
            {CMPBE_KIND_UINT_IMAGE_2D, CMPBE_KIND_UINT_IMAGE_3D, CMPBE_KIND_UINT_IMAGE_CUBE,
             CMPBE_KIND_UINT_IMAGE_2D_ARRAY, CMPBE_KIND_UINT_IMAGE_CUBE_ARRAY, CMPBE_KIND_UINT_IMAGE_2D,
             CMPBE_KIND_UINT_IMAGE_2D_ARRAY, CMPBE_KIND_UINT_IMAGE_BUFFER},
        };
        constexpr uint32_t SAMPLED_STORAGE = 2;  // the image operand of an image read without a sampler

        const uint32_t dim = image.operands[1];
        if (dim == DIM_SUBPASS) {
            return CMPBE_KIND_SUBPASS_INPUT;
        }
        const bool arrayed = image.imageOperands[0] != 0;
        const bool multisampled = image.imageOperands[1] != 0;
        Shape shape = arrayed ? ARRAY : PLAIN;
        if (dim == DIM_3D) {
            shape = VOLUME;
        } else if (dim == DIM_CUBE) {
            shape = arrayed ? CUBE_ARRAY : CUBE;
        } else if (dim == DIM_BUFFER) {
            shape = BUFFER;
        } else if (multisampled) {
            shape = arrayed ? MS_ARRAY : MS;
        }
        Class texels = FLOAT;
        const IdInfo* sampled = m_walker.Id(image.operands[0]);
        if (sampled != nullptr && sampled->op == OP_TYPE_INT) {
            texels = sampled->operands[1] != 0 ? INT : UINT;
        }
        if (image.imageOperands[2] == SAMPLED_STORAGE) {
            return STORAGE[texels][shape];
        }
        // Depth 1 marks a comparison; only a combined sampler carries it.
        if (combined && image.operands[2] == 1 && texels == FLOAT && SHADOWS[shape] != 0) {
            return SHADOWS[shape];
        }
        return TEXTURES[texels][shape];
    }

    // Scalar facts of a type: base kind (the SPIR-V type opcode, or the
    // kind of an image), component count of a vector or scalar.
    void Describe(uint32_t typeId, Symbol& symbol)
    {
        for (uint32_t depth = 0; depth < 32; ++depth) {
            const IdInfo* type = m_walker.Id(typeId);
            if (type == nullptr) {
                return;
            }
            switch (type->op) {
            case OP_TYPE_ARRAY:
                if (symbol.arrayLength == 0) {
                    symbol.arrayLength = LengthOf(type->operands[1]);
                }
                typeId = type->operands[0];
                continue;
            case OP_TYPE_RUNTIME_ARRAY:
                typeId = type->operands[0];
                continue;
            case OP_TYPE_VECTOR:
                symbol.componentCount = type->operands[1] >= 1 && type->operands[1] <= 4 ? type->operands[1] : 4;
                typeId = type->operands[0];
                continue;
            case OP_TYPE_MATRIX:
                typeId = type->operands[0];
                continue;
            case OP_TYPE_SAMPLED_IMAGE: {
                const IdInfo* image = m_walker.Id(type->operands[0]);
                symbol.baseKind = CMPBE_BASE_KIND_COMBINED | (image != nullptr ? ImageKind(*image, true) : 0);
                symbol.componentCount = 1;
                return;
            }
            case OP_TYPE_IMAGE:
                symbol.baseKind = ImageKind(*type, false);
                symbol.componentCount = 1;
                return;
            default:
                if (symbol.baseKind == 0) {
                    symbol.baseKind = type->op;
                }
                if (symbol.componentCount == 0) {
                    symbol.componentCount = 1;
                }
                return;
            }
        }
    }

    bool Variable(uint32_t variableId, bool inInterface)
    {
        const IdInfo* variable = m_walker.Id(variableId);
        const IdInfo* pointer = variable ? m_walker.Id(variable->operands[0]) : nullptr;
        if (pointer == nullptr || pointer->op != OP_TYPE_POINTER) {
            return false;
        }
        uint32_t typeId = pointer->operands[1];
        const IdInfo* type = m_walker.Id(typeId);
        if (type == nullptr) {
            return false;
        }
        // The block type behind arrays of blocks.
        const IdInfo* inner = type;
        for (uint32_t depth = 0; inner && (inner->op == OP_TYPE_ARRAY || inner->op == OP_TYPE_RUNTIME_ARRAY) &&
                                 depth < 32;
             ++depth) {
            inner = m_walker.Id(inner->operands[0]);
        }
        if (inner == nullptr) {
            return false;
        }

        Symbol symbol;
        symbol.name = variable->name;
        const uint32_t storage = variable->operands[1];
        switch (storage) {
        case SC_INPUT:
        case SC_OUTPUT:
            if (!inInterface) {
                return true;
            }
            symbol.list = storage == SC_INPUT ? LIST_INPUTS : LIST_OUTPUTS;
            symbol.flags = SYMBOL_FLAG_ACTIVE;
            if (variable->builtin != NONE) {
                symbol.semantics = BuiltinSemantics(variable->builtin, storage == SC_OUTPUT);
                symbol.location = 0;
            } else if (storage == SC_OUTPUT && !inner->memberBuiltins.empty()) {
                PerVertexOutputs(variableId, *inner, inner != type);
                return true;
            } else if (inner->op == OP_TYPE_STRUCT && variable->location == NONE) {
                // gl_PerVertex and its kin: a block of built-ins.
                symbol.semantics = CMPBE_SEMANTICS_BUILTIN_BLOCK;
                symbol.location = 0;
            } else {
                symbol.ioLocation = variable->location == NONE ? 0xFFFF : variable->location & 0xFFFF;
                symbol.location = variable->location == NONE ? NONE : variable->location * 4 + (variable->component & 3);
                symbol.auxQualifier = variable->interpolation;
            }
            Describe(typeId, symbol);
            break;
        case SC_PUSH_CONSTANT:
            symbol.list = LIST_UNIFORMS;
            symbol.flags = SYMBOL_FLAG_ACTIVE;
            symbol.location = URT_PUSH_CONSTANTS << 28;
            symbol.byteSize = SizeOf(typeId);
            symbol.componentCount = 1;
            symbol.baseKind = OP_TYPE_STRUCT;
            break;
        case SC_UNIFORM:
        case SC_STORAGE_BUFFER:
        case SC_UNIFORM_CONSTANT: {
            symbol.flags = CMPBE_SYMB_FLAG_EXPLICIT_BINDING;
            symbol.set = variable->set == NONE ? 0 : variable->set;
            symbol.binding = variable->binding == NONE ? 0 : variable->binding;
            if (symbol.set > 0xFF || symbol.binding > 0xFFFF) {
                return false;
            }
            const uint32_t memory = m_location ? m_location(m_user, symbol.set, symbol.binding) : symbol.binding;
            if (storage == SC_UNIFORM_CONSTANT) {
                if (inner->op == OP_TYPE_SAMPLER) {
                    symbol.list = LIST_SAMPLERS;
                } else if (inner->op == OP_TYPE_IMAGE || inner->op == OP_TYPE_SAMPLED_IMAGE) {
                    symbol.list = LIST_IMAGES;
                } else {
                    return true;  // plain uniforms do not exist in Vulkan SPIR-V
                }
                symbol.location = symbol.binding & 0xFFFF;
                Describe(typeId, symbol);
            } else {
                const bool storageBuffer = storage == SC_STORAGE_BUFFER || inner->bufferBlock;
                symbol.list = storageBuffer ? LIST_STORAGE_BUFFERS : LIST_UNIFORMS;
                symbol.location = memory;
                symbol.explicitOffset = 0;
                symbol.byteSize = SizeOf(typeId);
                symbol.baseKind = OP_TYPE_STRUCT;
                symbol.componentCount = 1;
                if (type->op == OP_TYPE_ARRAY) {
                    symbol.arrayLength = LengthOf(type->operands[1]);
                }
            }
            if (symbol.name.empty()) {
                symbol.name = inner->name;
            }
            break;
        }
        case SC_PRIVATE:
        case SC_FUNCTION:
            // An array the code indexes lives in the invocation's
            // thread-local storage.
            if (type->op == OP_TYPE_ARRAY) {
                m_out.privateBytes = Clamp(uint64_t(m_out.privateBytes) + SizeOf(typeId));
            }
            return true;
        default:
            return true;  // workgroup variables are the code's own
        }
        m_out.symbols.push_back(std::move(symbol));
        return true;
    }

private:
    // The members of an output block of built-ins (gl_PerVertex) the code
    // stores to, through access chains from the variable; an arrayed block
    // (a control stage's gl_out) names its member by the second index.
    // Any store to a whole block or element writes every member.
    std::vector<bool> WrittenMembers(uint32_t variableId, size_t members, bool arrayed)
    {
        constexpr uint32_t MAX_CHAIN = 16;
        std::vector<bool> written(members, false);
        for (const auto& store : m_walker.m_stores) {
            std::vector<uint32_t> chains;
            uint32_t at = store.first;
            const IdInfo* id = m_walker.Id(at);
            while (id != nullptr && (id->op == OP_ACCESS_CHAIN || id->op == OP_IN_BOUNDS_ACCESS_CHAIN) &&
                   chains.size() < MAX_CHAIN) {
                chains.push_back(at);
                at = id->operands[0];
                id = m_walker.Id(at);
            }
            if (at != variableId) {
                continue;
            }
            std::vector<uint32_t> indices;
            for (auto c = chains.rbegin(); c != chains.rend() && indices.size() < 2; ++c) {
                const IdInfo* chain = m_walker.Id(*c);
                const uint32_t count = chain->operands[2];
                if (count >= 1) {
                    indices.push_back(chain->operands[1]);
                }
                if (count >= 2) {
                    indices.push_back(chain->secondIndex);
                }
            }
            const size_t position = arrayed ? 1 : 0;
            if (indices.size() <= position) {
                written.assign(members, true);
                continue;
            }
            const IdInfo* constant = m_walker.Id(indices[position]);
            if (constant != nullptr && constant->hasConstant && constant->constant < members) {
                written[constant->constant] = true;
            }
        }
        return written;
    }

    // Each built-in member of an output block the code writes is an output
    // of its own semantics, slotless, as the drivers find the position and
    // point size by their semantics; members never written are no outputs.
    // The symbol of an arrayed block is its element.
    void PerVertexOutputs(uint32_t variableId, const IdInfo& block, bool arrayed)
    {
        constexpr uint32_t BUILTIN_POSITION = 0;
        constexpr uint32_t BUILTIN_POINT_SIZE = 1;
        constexpr uint32_t BUILTIN_CLIP_DISTANCE = 3;
        constexpr uint32_t BUILTIN_CULL_DISTANCE = 4;
        const std::vector<bool> written = WrittenMembers(variableId, block.members.size(), arrayed);
        for (size_t i = 0; i < block.members.size() && i < block.memberBuiltins.size(); ++i) {
            Symbol symbol;
            switch (block.memberBuiltins[i]) {
            case BUILTIN_POSITION:
                symbol.name = "gl_Position";
                symbol.semantics = CMPBE_SEMANTICS_POSITION;
                break;
            case BUILTIN_POINT_SIZE:
                symbol.name = "gl_PointSize";
                symbol.semantics = CMPBE_SEMANTICS_POINT_SIZE;
                break;
            case BUILTIN_CLIP_DISTANCE:
                symbol.name = "gl_ClipDistance";
                symbol.semantics = CMPBE_SEMANTICS_CLIP_DISTANCE;
                break;
            case BUILTIN_CULL_DISTANCE:
                symbol.name = "gl_CullDistance";
                symbol.semantics = CMPBE_SEMANTICS_CULL_DISTANCE;
                break;
            default:
                continue;
            }
            if (!written[i]) {
                continue;
            }
            symbol.list = LIST_OUTPUTS;
            symbol.flags = SYMBOL_FLAG_ACTIVE;
            symbol.location = 0;
            Describe(block.members[i], symbol);
            m_out.symbols.push_back(std::move(symbol));
        }
    }

    Walker& m_walker;
    Reflection& m_out;
    MemoryLocationFn m_location;
    const void* m_user;
};

}  // namespace

uint32_t BuiltinSemantics(uint32_t builtin, bool output)
{
    // SPIR-V BuiltIn numbers of the vertex system values.
    constexpr uint32_t VERTEX_INDEX = 42;
    constexpr uint32_t INSTANCE_INDEX = 43;
    constexpr uint32_t BASE_VERTEX = 4424;
    constexpr uint32_t BASE_INSTANCE = 4425;
    constexpr uint32_t DRAW_INDEX = 4426;
    constexpr uint32_t FRAG_DEPTH = 22;
    // The layer built-ins the drivers test by number.
    constexpr uint32_t LAYER = 9;
    constexpr uint32_t VIEW_INDEX = 4440;
    // The primitive id: read as the value the stage is given, written by a
    // geometry stage for the next one, whose input links to it.
    constexpr uint32_t PRIMITIVE_ID = 7;
    switch (builtin) {
    case PRIMITIVE_ID:
        return output ? CMPBE_SEMANTICS_PRIMITIVE_ID_OUTPUT : CMPBE_SEMANTICS_PRIMITIVE_ID;
    case LAYER:
        return CMPBE_SEMANTICS_LAYER;
    case VIEW_INDEX:
        return CMPBE_SEMANTICS_VIEW_LAYER;
    case VERTEX_INDEX:
        return CMPBE_SEMANTICS_VERTEX_INDEX;
    case INSTANCE_INDEX:
        return CMPBE_SEMANTICS_INSTANCE_INDEX;
    case BASE_VERTEX:
        return CMPBE_SEMANTICS_BASE_VERTEX;
    case BASE_INSTANCE:
        return CMPBE_SEMANTICS_BASE_INSTANCE;
    case DRAW_INDEX:
        return CMPBE_SEMANTICS_DRAW_INDEX;
    case FRAG_DEPTH:
        return CMPBE_SEMANTICS_DEPTH_OUTPUT;
    default:
        return CMPBE_SEMANTICS_BUILTIN_BASE + builtin;
    }
}

bool IsVertexSystemValue(uint32_t semantics)
{
    return semantics == CMPBE_SEMANTICS_VERTEX_INDEX || semantics == CMPBE_SEMANTICS_INSTANCE_INDEX ||
           semantics == CMPBE_SEMANTICS_BASE_VERTEX || semantics == CMPBE_SEMANTICS_BASE_INSTANCE ||
           semantics == CMPBE_SEMANTICS_DRAW_INDEX;
}

namespace {

// A geometry entry point's primitives, output vertex count and invocation
// count, in the geometry record's codes.
void ReadGeometryModes(const std::vector<Walker::Mode>& modes, uint32_t function, GeometryModes& out)
{
    // Input modes 19-23 in order: points, lines, lines with adjacency,
    // triangles, triangles with adjacency.
    constexpr uint32_t INPUT_CODES[] = {1, 2, 3, 4, 6};
    for (const Walker::Mode& m : modes) {
        const uint32_t mode = m.mode;
        const uint32_t operand = m.literal;
        if (m.function != function) {
            continue;
        }
        if (mode >= EXECUTION_MODE_INPUT_POINTS && mode <= EXECUTION_MODE_INPUT_TRIANGLES_ADJACENCY) {
            out.inputPrimitive = INPUT_CODES[mode - EXECUTION_MODE_INPUT_POINTS];
        } else if (mode >= EXECUTION_MODE_OUTPUT_POINTS && mode <= EXECUTION_MODE_OUTPUT_TRIANGLE_STRIP) {
            out.outputPrimitive = mode - EXECUTION_MODE_OUTPUT_POINTS + 1;
        } else if (mode == EXECUTION_MODE_OUTPUT_VERTICES) {
            out.maxOutputVertices = operand;
        } else if (mode == EXECUTION_MODE_INVOCATIONS) {
            out.invocations = operand;
        }
    }
}

// Notes one captured output: its buffer (plus one, 0 for none) and the
// stride declared with it.  False for a buffer the device does not have.
bool NoteXfb(uint32_t bufferPlusOne, uint32_t stride, Reflection& out)
{
    if (bufferPlusOne == 0) {
        return true;
    }
    const uint32_t buffer = bufferPlusOne - 1;
    if (buffer >= MAX_XFB_BUFFERS) {
        return false;
    }
    out.xfbBufferMask |= 1U << buffer;
    if (stride != 0) {
        out.xfbStrides[buffer] = stride;
    }
    return true;
}

// The buffers an entry point that captures its outputs writes, and their
// strides: from its output variables and the members of its output blocks
// that have an offset in a buffer (a block's buffer and stride serve its
// members that name none; a buffer named without any offset captures
// nothing).
// Only the stage that feeds the rasteriser captures: a vertex,
// tessellation-evaluation or geometry stage.
bool CollectXfb(Walker& walker, const Walker::EntryPoint& entry, Reflection& out)
{
    bool captures = false;
    for (uint32_t function : walker.m_xfbFunctions) {
        captures = captures || function == entry.function;
    }
    if (!captures || (out.stage != CMPBE_V2_STAGE_VERTEX && out.stage != CMPBE_V2_STAGE_TESS_EVAL &&
                      out.stage != CMPBE_V2_STAGE_GEOMETRY)) {
        return true;
    }
    for (uint32_t id : entry.interface) {
        const IdInfo* variable = walker.Id(id);
        if (variable == nullptr || variable->op != OP_VARIABLE || variable->operands[1] != SC_OUTPUT) {
            continue;
        }
        if (variable->hasOffset && !NoteXfb(variable->xfbBuffer, variable->xfbStride, out)) {
            return false;
        }
        const IdInfo* pointer = walker.Id(variable->operands[0]);
        const IdInfo* type = pointer != nullptr ? walker.Id(pointer->operands[1]) : nullptr;
        // An arrayed block (a control stage's) is captured by no stage.
        if (type == nullptr || type->op != OP_TYPE_STRUCT) {
            continue;
        }
        for (size_t m = 0; m < type->memberHasOffset.size(); ++m) {
            if (type->memberHasOffset[m] == 0) {
                continue;
            }
            const uint32_t buffer = m < type->memberXfbBuffers.size() && type->memberXfbBuffers[m] != 0
                                        ? type->memberXfbBuffers[m]
                                        : variable->xfbBuffer;
            const uint32_t stride = m < type->memberXfbStrides.size() && type->memberXfbStrides[m] != 0
                                        ? type->memberXfbStrides[m]
                                        : variable->xfbStride;
            if (!NoteXfb(buffer, stride, out)) {
                return false;
            }
        }
    }
    return true;
}

// The tessellation layouts the entry function declares.
TessModes CollectTessModes(const Walker& walker, uint32_t function)
{
    TessModes modes;
    for (const Walker::Mode& m : walker.m_modes) {
        if (m.function != function) {
            continue;
        }
        switch (m.mode) {
        case EXECUTION_MODE_TRIANGLES:
            modes.primitiveMode = TESS_PRIMITIVE_TRIANGLES;
            break;
        case EXECUTION_MODE_QUADS:
            modes.primitiveMode = TESS_PRIMITIVE_QUADS;
            break;
        case EXECUTION_MODE_ISOLINES:
            modes.primitiveMode = TESS_PRIMITIVE_ISOLINES;
            break;
        case EXECUTION_MODE_SPACING_EQUAL:
        case EXECUTION_MODE_SPACING_FRACTIONAL_EVEN:
        case EXECUTION_MODE_SPACING_FRACTIONAL_ODD:
            // 1 equal, 2 fractional even, 3 fractional odd.
            modes.spacing = m.mode;
            break;
        case EXECUTION_MODE_VERTEX_ORDER_CW:
            modes.vertexOrder = TESS_ORDER_CW;
            break;
        case EXECUTION_MODE_VERTEX_ORDER_CCW:
            modes.vertexOrder = TESS_ORDER_CCW;
            break;
        case EXECUTION_MODE_POINT_MODE:
            modes.pointMode = 1;
            break;
        case EXECUTION_MODE_OUTPUT_VERTICES:
            modes.outputVertices = m.literal;
            break;
        default:
            break;
        }
    }
    return modes;
}

// The user outputs of a control stage that the code only ever sets to the
// same input, element for element of the invocation's own control point
// (out[gl_InvocationID] = in[gl_InvocationID]).  Any other write to an
// output (another element, a part of one, a computed value, a memory copy)
// makes it computed.
std::vector<PassThrough> CollectPassThrough(Walker& walker)
{
    std::vector<PassThrough> out;
    uint32_t invocation = NONE;
    for (uint32_t v : walker.m_variables) {
        const IdInfo* info = walker.Id(v);
        if (info != nullptr && info->operands[1] == SC_INPUT && info->builtin == BUILTIN_INVOCATION_ID) {
            invocation = v;
        }
    }
    const auto user = [&walker](uint32_t v, uint32_t storage) {
        const IdInfo* info = walker.Id(v);
        return info != nullptr && info->op == OP_VARIABLE && info->operands[1] == storage &&
               info->builtin == NONE && info->location != NONE && !info->patch;
    };
    const auto isChain = [](const IdInfo* info) {
        return info != nullptr && (info->op == OP_ACCESS_CHAIN || info->op == OP_IN_BOUNDS_ACCESS_CHAIN);
    };
    // The variable a pointer reaches through its access chains.
    const auto root = [&walker, &isChain](uint32_t pointer) {
        for (int depth = 0; depth < 64; ++depth) {
            const IdInfo* info = walker.Id(pointer);
            if (!isChain(info)) {
                return pointer;
            }
            pointer = info->operands[0];
        }
        return NONE;
    };
    // The variable of `pointer` when it names the invocation's own element
    // of it, else NONE.
    const auto ownElement = [&walker, &isChain, invocation](uint32_t pointer) {
        const IdInfo* chain = walker.Id(pointer);
        if (invocation == NONE || !isChain(chain) || chain->operands[2] != 1) {
            return NONE;
        }
        const IdInfo* index = walker.Id(chain->operands[1]);
        return index != nullptr && index->op == OP_LOAD && index->operands[0] == invocation ? chain->operands[0]
                                                                                           : NONE;
    };
    std::map<uint32_t, uint32_t> source;  // output -> input, NONE once computed
    for (const auto& [pointer, object] : walker.m_stores) {
        const uint32_t target = root(pointer);
        if (!user(target, SC_OUTPUT)) {
            continue;
        }
        uint32_t from = NONE;
        const IdInfo* value = object != NONE ? walker.Id(object) : nullptr;
        if (ownElement(pointer) == target && value != nullptr && value->op == OP_LOAD) {
            const uint32_t input = ownElement(value->operands[0]);
            from = user(input, SC_INPUT) ? input : NONE;
        }
        const auto it = source.find(target);
        source[target] = it == source.end() || it->second == from ? from : NONE;
    }
    for (const auto& [output, input] : source) {
        if (input == NONE) {
            continue;
        }
        const IdInfo* o = walker.Id(output);
        const IdInfo* i = walker.Id(input);
        out.push_back({o->name, o->location, i->name, i->location});
    }
    return out;
}

}  // namespace

bool ReflectSpirv(const uint32_t* words, size_t count, const char* entry, uint32_t stage, Reflection& out,
                  MemoryLocationFn location, const void* user, const void* specialization)
{
    const uint32_t model = ModelOfStage(stage);
    if (words == nullptr || model == NONE) {
        return false;
    }
    Walker walker(words, count, static_cast<const VkSpecializationInfo*>(specialization));
    if (!walker.Parse()) {
        return false;
    }
    const Walker::EntryPoint* chosen = nullptr;
    for (const auto& candidate : walker.m_entryPoints) {
        if (candidate.model == model && (entry == nullptr || candidate.name == entry)) {
            chosen = &candidate;
            break;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    out = Reflection{};
    out.stage = stage;
    out.discards = walker.m_discards;
    for (const auto& [function, first] : walker.m_localSizes) {
        if (function == chosen->function) {
            for (uint32_t i = 0; i < 3; ++i) {
                out.localSize[i] = words[first + i];
            }
        }
    }
    // The built-in, where a module has it, wins over the execution mode.
    if (walker.m_workgroupSize != NONE) {
        const IdInfo* sizes = walker.Id(walker.m_workgroupSize);
        if (sizes == nullptr || sizes->members.size() != 3) {
            return false;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            const IdInfo* size = walker.Id(sizes->members[i]);
            if (size == nullptr || !size->hasConstant) {
                return false;
            }
            out.localSize[i] = size->constant;
        }
    }
    if (stage == CMPBE_V2_STAGE_GEOMETRY) {
        ReadGeometryModes(walker.m_modes, chosen->function, out.geometry);
    }
    if (stage == CMPBE_V2_STAGE_TESS_CONTROL || stage == CMPBE_V2_STAGE_TESS_EVAL) {
        out.tess = CollectTessModes(walker, chosen->function);
    }
    if (stage == CMPBE_V2_STAGE_TESS_CONTROL) {
        out.passThrough = CollectPassThrough(walker);
    }
    if (!CollectXfb(walker, *chosen, out)) {
        return false;
    }
    Collector collector(walker, out, location, user);
    for (uint32_t variable : walker.m_variables) {
        bool inInterface = false;
        for (uint32_t id : chosen->interface) {
            inInterface = inInterface || id == variable;
        }
        if (!collector.Variable(variable, inInterface)) {
            return false;
        }
    }
    return true;
}

bool ValidateSpirv(const uint32_t* words, size_t count)
{
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
    if (context == nullptr) {
        return false;
    }
    // The layouts the device offers (scalarBlockLayout,
    // uniformBufferStandardLayout, and relaxed block layout with Vulkan 1.1):
    // blocks laid out by any of them are valid.
    spv_validator_options options = spvValidatorOptionsCreate();
    if (options == nullptr) {
        spvContextDestroy(context);
        return false;
    }
    spvValidatorOptionsSetRelaxBlockLayout(options, true);
    spvValidatorOptionsSetUniformBufferStandardLayout(options, true);
    spvValidatorOptionsSetScalarBlockLayout(options, true);
    spv_const_binary_t binary = {words, count};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvValidateWithOptions(context, options, &binary, &diagnostic);
    spvDiagnosticDestroy(diagnostic);
    spvValidatorOptionsDestroy(options);
    spvContextDestroy(context);
    return result == SPV_SUCCESS;
}

}  // namespace Compiler
