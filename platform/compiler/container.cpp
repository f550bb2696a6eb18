// Writes and reads the compiler's container.  The reader takes bytes that
// came back from caches and program binaries: every count, length and index
// is checked against the bytes and the records before it is used, and a
// container that does not fit is refused whole.
#include "platform/compiler/container.h"

#include <cstring>
#include <vector>

#include "umd/utils/core/bits.h"

namespace Compiler {
namespace {

constexpr char MAGIC[4] = {'D', 'B', 'S', '2'};
constexpr char TAG_STAGE[4] = {'S', 'T', 'G', 'E'};
constexpr char TAG_SYMBOL[4] = {'S', 'Y', 'M', 'B'};
constexpr char TAG_RELOCATION[4] = {'R', 'L', 'O', 'C'};
constexpr char TAG_VERSION[4] = {'V', 'E', 'R', 'S'};
constexpr uint32_t VERSION_WORDS = CMPBE_VERSION_WORD_COUNT + 1;
constexpr char TAG_CODE[4] = {'C', 'O', 'D', 'E'};
constexpr char TAG_FACTS[4] = {'G', 'L', 'S', 'F'};
constexpr char TAG_MEMBER[4] = {'M', 'E', 'M', 'B'};
// The levels of an array of arrays above the innermost one, before the
// symbol or member they belong to: the count, then each level's length,
// outermost first.
constexpr char TAG_ARRAY_LEVELS[4] = {'A', 'D', 'I', 'M'};
constexpr uint32_t MAX_OUTER_LEVELS = 7;
constexpr uint32_t MAX_LEVEL_LENGTH = 0xFFFF;
// Elements of an array of arrays over all its levels.
constexpr uint64_t MAX_ARRAY_ELEMENTS = 0x10000;
constexpr char TAG_VERTEX_EXECUTABLES[4] = {'V', 'E', 'X', 'E'};
// A geometry stage's modes: input and output primitive, output vertices,
// invocations.
constexpr char TAG_GEOMETRY[4] = {'G', 'E', 'O', 'M'};
constexpr uint32_t GEOMETRY_WORDS = 4;
// A geometry stage's extra record, right after its modes: three words,
// then the 16-bit value in a word of its own.
constexpr char TAG_GEOMETRY_EXTRA[4] = {'G', 'E', 'X', 'T'};
constexpr uint32_t GEOMETRY_EXTRA_WORDS = 4;
// A sampler's plane record, right after its symbol: its four words.
constexpr char TAG_PLANES[4] = {'S', 'P', 'L', 'N'};
constexpr uint32_t PLANE_WORDS = 4;
constexpr char TAG_VALUE[4] = {'S', 'V', 'A', 'L'};
// A GLES fragment stage's filtered executable: its filter record's words.
constexpr char TAG_FILTERED[4] = {'F', 'V', 'A', 'R'};
constexpr uint32_t FILTER_WORDS = sizeof(cmpbe_chunk_CATF) / sizeof(uint32_t);
// A GLES fragment stage's jump slots to the blend shaders.
constexpr char TAG_BLEND_JUMPS[4] = {'B', 'J', 'M', 'P'};
constexpr uint32_t BLEND_JUMP_WORDS = 3;
constexpr uint32_t BLEND_JUMP_TARGETS = 0xFF;
constexpr char TAG_FOLDING[4] = {'F', 'O', 'L', 'D'};
constexpr char TAG_RANGES[4] = {'S', 'R', 'N', 'G'};
constexpr char TAG_TESS_MODES[4] = {'T', 'E', 'S', 'M'};
constexpr char TAG_PASS_THROUGH[4] = {'P', 'T', 'H', 'R'};
// A GLES fragment stage's render targets written through built-in colour
// outputs, one bit per target; only a stage that writes one carries it.
constexpr char TAG_BUILTIN_TARGETS[4] = {'G', 'L', 'S', 'C'};
// A GLES fragment stage's blend_support equations, in the bits of its
// control record (cmpbe_chunk_GLES_FCTL); only a stage that names one
// carries it.
constexpr char TAG_BLEND_SUPPORT[4] = {'G', 'L', 'B', 'S'};
constexpr uint32_t BLEND_SUPPORT_BITS = 0x7FFF;
constexpr uint32_t RANGES_HEAD_WORDS = 2;
constexpr uint32_t RANGE_WORDS = 4;
constexpr uint32_t MAX_SYMBOL_RANGES = 64;
constexpr uint32_t FOLDING_HEAD_WORDS = 4;
constexpr uint32_t FOLDING_OP_WORDS = 6;
constexpr uint32_t FOLDING_LEAF_WORDS = 12;
constexpr uint32_t MAX_FOLDING_RECORDS = 1u << 16;
constexpr uint32_t VALUE_WORDS = 2;
constexpr char TAG_MATRIX[4] = {'S', 'M', 'A', 'T'};
constexpr uint32_t MATRIX_WORDS = 1;
// The same chunk after a block member: its column count, 1 when the
// member is row-major, then the bytes from one of its vectors to the next
// in the block's layout (std430 packs two-component vectors at 8, every
// other layout and vector takes 16).  A symbol's form has no second word,
// so containers without matrix members keep their bytes.
constexpr uint32_t MEMBER_MATRIX_WORDS = 3;
constexpr uint32_t MATRIX_PACKED_STRIDE = 8;
constexpr uint32_t MATRIX_VECTOR_STRIDE = 16;
// A block member that is an array of scalars or vectors whose layout
// spaces its elements wider than the element (std140 rounds each up to a
// vec4, std430 a vec3): one word, the bytes from one element of its
// innermost level to the next, at once after the member.  Members whose
// elements lie back to back carry none, so their bytes stay as they were.
constexpr char TAG_ARRAY_STRIDE[4] = {'S', 'A', 'S', 'T'};
constexpr uint32_t ARRAY_STRIDE_WORDS = 1;
// No scalar or vector element takes more than a vec4's slot.
constexpr uint32_t MAX_VALUE_STRIDE = 16;
// A GLES image symbol's sampler word (format and access).
constexpr char TAG_IMAGE[4] = {'S', 'I', 'M', 'G'};
constexpr uint32_t IMAGE_WORDS = 1;
// A GLES block's instance name: its length, then its characters.  Only a
// block declared with one carries the chunk.
constexpr char TAG_INSTANCE[4] = {'S', 'I', 'N', 'S'};
constexpr uint32_t INSTANCE_WORDS = 1;
// A GLES structure's type name: its length (0 for an anonymous structure),
// then its characters.  Every structure symbol carries it, at once after
// its symbol chunk; the structure's byte size is its symbol's size word.
constexpr char TAG_STRUCT_TYPE[4] = {'S', 'T', 'Y', 'P'};
constexpr uint32_t STRUCT_TYPE_WORDS = 1;
// The same chunk after a structure member: the name's length, the
// structure's byte size, then the name's characters.
constexpr uint32_t MEMBER_STRUCT_TYPE_WORDS = 2;
// A structure member's members, and how deep structures in members nest.
constexpr uint32_t MAX_NESTED_MEMBERS = 1024;
constexpr uint32_t MAX_NESTING = 32;
constexpr uint32_t MAX_STRUCT_BYTES = 0x7FFFFFFF;
constexpr uint32_t MATRIX_MIN_COLUMNS = 2;
constexpr uint32_t MATRIX_MAX_COLUMNS = 4;
constexpr uint32_t MAX_VALUE_WORDS = 64;
constexpr uint32_t MEMBER_WORDS = 9;
constexpr uint32_t BASE_KIND_FLOAT = 1;
constexpr uint32_t BASE_KIND_BOOL = 4;
constexpr uint32_t BASE_KIND_STRUCT = 6;
constexpr uint32_t BASE_KIND_BLOCK = 10;
constexpr uint32_t FACT_WORDS = 9;
constexpr uint32_t TESS_MODE_WORDS = 5;
constexpr uint32_t PASS_THROUGH_WORDS = 4;
// Pass-through outputs of one control stage: one per output.
constexpr uint32_t MAX_PASS_THROUGH = 64;
constexpr uint32_t STAGE_WORDS = 5;
constexpr uint32_t SYMBOL_WORDS = 14;
constexpr uint32_t RELOCATION_WORDS = 4;
// A register-table run longer than this does not fit the copy command.
constexpr uint32_t MAX_RELOCATION_RUN = 0xFFFF;

// Codes of the reader's messages.
enum ReadError : int {
    READ_OK = 0,
    READ_MALFORMED = 1,
    READ_OUT_OF_MEMORY = 2,
};

void PutWord(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void PutBytes(std::vector<uint8_t>& out, const void* bytes, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + size);
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

void PutChunk(std::vector<uint8_t>& out, const char (&tag)[4], const std::vector<uint32_t>& words,
              const void* tail = nullptr, uint32_t tailSize = 0)
{
    PutBytes(out, tag, 4);
    PutWord(out, static_cast<uint32_t>(words.size() * 4 + tailSize));
    for (uint32_t word : words) {
        PutWord(out, word);
    }
    if (tailSize != 0) {
        PutBytes(out, tail, tailSize);
    }
}

uint32_t Word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t Padded(uint32_t length)
{
    return Utils::Pow2U32RoundUp(length, 4);
}

// The element of a type after every array level.
cmpbe_chunk_type* Innermost(cmpbe_chunk_type& type)
{
    cmpbe_chunk_type* at = &type;
    while (at->array != nullptr && at->array->element != nullptr) {
        at = at->array->element;
    }
    return at;
}

const cmpbe_chunk_type* Innermost(const cmpbe_chunk_type& type)
{
    const cmpbe_chunk_type* at = &type;
    while (at->array != nullptr && at->array->element != nullptr) {
        at = at->array->element;
    }
    return at;
}

const cmpbe_chunk_type* ElementOf(const cmpbe_chunk_SYMB& s)
{
    return Innermost(s.type);
}

// The elements over every array level (an unsized level counts 1).
uint32_t ElementsOf(const cmpbe_chunk_type& type)
{
    uint64_t count = 1;
    for (const cmpbe_chunk_type* at = &type; at->array != nullptr && at->array->element != nullptr;
         at = at->array->element) {
        count *= at->array->length != 0 ? at->array->length : 1;
    }
    return count < UINT32_MAX ? static_cast<uint32_t>(count) : UINT32_MAX;
}

// The members of a structure, or of an interface block passed between
// stages (a uniform block's symbol is never asked); none: null and 0.
const cmpbe_chunk_member* MembersOf(const cmpbe_chunk_type* element, uint32_t* count)
{
    *count = 0;
    if (element != nullptr && element->members != nullptr) {
        *count = element->members->member_count;
        return element->members->members;
    }
    if (element != nullptr && element->interface_members != nullptr) {
        *count = element->interface_members->member_count;
        return element->interface_members->members;
    }
    return nullptr;
}

const cmpbe_chunk_type* ElementOfType(const cmpbe_chunk_type& type)
{
    return Innermost(type);
}

// The locations one element of a type covers: a matrix one per column, a
// structure or block those of every element of each member, nested
// structures through.
uint64_t LocationsOf(const cmpbe_chunk_type* element)
{
    uint32_t count = 0;
    const cmpbe_chunk_member* members = MembersOf(element, &count);
    if (members != nullptr) {
        uint64_t locations = 0;
        for (uint32_t i = 0; i < count; ++i) {
            locations += uint64_t(ElementsOf(members[i].type)) * LocationsOf(ElementOfType(members[i].type));
        }
        return locations;
    }
    return element != nullptr && element->matrix != nullptr && element->matrix->column_count != 0
               ? element->matrix->column_count
               : 1;
}

// The 32-bit components of one element of a type: every column of a
// matrix, every member (element) of a structure.  A value of no known
// shape counts as four.
uint64_t ComponentsOfType(const cmpbe_chunk_type* element)
{
    uint32_t count = 0;
    const cmpbe_chunk_member* members = MembersOf(element, &count);
    if (members != nullptr) {
        uint64_t components = 0;
        for (uint32_t i = 0; i < count; ++i) {
            components += uint64_t(ElementsOf(members[i].type)) * ComponentsOfType(ElementOfType(members[i].type));
        }
        return components;
    }
    const uint32_t components = element != nullptr && element->scalar != nullptr ? element->scalar->component_count : 4;
    return components * LocationsOf(element);
}

// The base kind of one location of an element of a type (at below its
// locations): a structure's or block's are its members' in turn.
uint32_t LeafKind(const cmpbe_chunk_type* element, uint64_t at)
{
    uint32_t count = 0;
    const cmpbe_chunk_member* members = MembersOf(element, &count);
    if (members == nullptr) {
        return element != nullptr && element->scalar != nullptr ? element->scalar->base_kind : 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_type* inner = ElementOfType(members[i].type);
        const uint64_t each = LocationsOf(inner);
        const uint64_t all = uint64_t(ElementsOf(members[i].type)) * each;
        if (at < all) {
            return LeafKind(inner, at % each);
        }
        at -= all;
    }
    return 0;
}

// The locations one element of a symbol covers.
uint64_t ColumnsOf(const cmpbe_chunk_SYMB& s)
{
    return LocationsOf(ElementOf(s));
}

// The 32-bit components of one element of a symbol.
uint64_t ComponentsOf(const cmpbe_chunk_SYMB& s)
{
    return ComponentsOfType(ElementOf(s));
}

struct Chunk {
    const uint8_t* tag;
    const uint8_t* payload;
    uint32_t length;
};

// Walks the chunks of a container whose header was checked.
class ChunkCursor {
public:
    ChunkCursor(const uint8_t* data, uint32_t size, uint32_t count)
        : m_data(data), m_size(size), m_left(count), m_at(CONTAINER_HEADER_SIZE)
    {
    }

    // False at the end or on a chunk that does not fit (then failed()).
    bool Next(Chunk& chunk)
    {
        if (m_left == 0) {
            return false;
        }
        if (m_size - m_at < 8) {
            m_failed = true;
            return false;
        }
        chunk.tag = m_data + m_at;
        chunk.length = Word(m_data + m_at + 4);
        const uint64_t room = m_size - m_at - 8;
        if (chunk.length > room || Padded(chunk.length) > room || chunk.length > 0xFFFFFFF0u) {
            m_failed = true;
            return false;
        }
        chunk.payload = m_data + m_at + 8;
        m_at += 8 + Padded(chunk.length);
        --m_left;
        return true;
    }

    bool Failed() const { return m_failed; }
    bool AtEnd() const { return m_left == 0 && m_at == m_size; }

private:
    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_left;
    uint32_t m_at;
    bool m_failed = false;
};

bool IsTag(const Chunk& chunk, const char (&tag)[4])
{
    return memcmp(chunk.tag, tag, 4) == 0;
}

class TreeBuilder {
public:
    TreeBuilder(cmpbe_chunk_alloc_fn allocate, void* user) : m_allocate(allocate), m_user(user) {}

    // A zeroed block of count records of T, or null.
    template <typename T>
    T* New(uint64_t count = 1)
    {
        const uint64_t bytes = count * sizeof(T);
        if (count == 0 || bytes > 0xFFFFFFFFu) {
            return nullptr;
        }
        void* block = m_allocate(m_user, static_cast<uint32_t>(bytes));
        if (block == nullptr) {
            return nullptr;
        }
        memset(block, 0, bytes);
        return static_cast<T*>(block);
    }

private:
    cmpbe_chunk_alloc_fn m_allocate;
    void* m_user;
};

int Fail(cmpbe_chunk_message_fn report, void* user, int code, const char* text)
{
    if (report != nullptr) {
        report(user, code, text);
    }
    return code;
}

// The common part and executable of the stage chunk the container's stage
// names, hung from the root.
bool MakeStage(TreeBuilder& tree, uint32_t stage, cmpbe_chunk_DBS2& root, cmpbe_chunk_CMMN*& common,
               cmpbe_chunk_EBIN*& ebin, uint32_t*& workgroup)
{
    common = nullptr;
    ebin = nullptr;
    workgroup = nullptr;
    switch (stage) {
    case CONTAINER_STAGE_BLEND:
        root.blend = tree.New<cmpbe_chunk_BLEND>();
        ebin = root.blend ? &root.blend->ebin : nullptr;
        return ebin != nullptr;
    case CMPBE_V2_STAGE_COMPUTE:
        root.compute = tree.New<cmpbe_chunk_CCOM>();
        workgroup = tree.New<uint32_t>(3);
        if (root.compute == nullptr || workgroup == nullptr) {
            return false;
        }
        root.compute->workgroup_size = workgroup;
        common = &root.compute->common;
        break;
    case CMPBE_V2_STAGE_FRAGMENT:
        root.fragment = tree.New<cmpbe_chunk_CFRA>();
        common = root.fragment ? &root.fragment->common : nullptr;
        break;
    case CMPBE_V2_STAGE_VERTEX:
        root.vertex = tree.New<cmpbe_chunk_CVER>();
        common = root.vertex ? (root.vertex->common = tree.New<cmpbe_chunk_CMMN>()) : nullptr;
        break;
    case CMPBE_V2_STAGE_TESS_CONTROL:
        root.tess_control = tree.New<cmpbe_chunk_TCS>();
        if (root.tess_control == nullptr || (root.tess_control->modes = tree.New<cmpbe_chunk_MTSE>()) == nullptr) {
            return false;
        }
        common = &root.tess_control->common;
        break;
    case CMPBE_V2_STAGE_TESS_EVAL:
        root.tess_eval = tree.New<cmpbe_chunk_CTSE>();
        common = root.tess_eval ? &root.tess_eval->common : nullptr;
        break;
    case CMPBE_V2_STAGE_GEOMETRY:
        root.geometry = tree.New<cmpbe_chunk_GEOM>();
        common = root.geometry ? reinterpret_cast<cmpbe_chunk_CMMN*>(root.geometry->parts[0]) : nullptr;
        break;
    default:
        return false;
    }
    if (common == nullptr || (ebin = tree.New<cmpbe_chunk_EBIN>()) == nullptr) {
        return false;
    }
    common->ebin_count = 1;
    common->ebins = ebin;
    return true;
}

cmpbe_chunk_SSYM* ListOf(cmpbe_chunk_CMMN& common, uint32_t list)
{
    cmpbe_chunk_SSYM* lists[LIST_COUNT] = {&common.inputs,  &common.outputs,         &common.uniforms,
                                           &common.images,  &common.samplers,        &common.storage_buffers,
                                           &common.pure_samplers};
    return list < LIST_COUNT ? lists[list] : nullptr;
}

// The precision tag of a scalar whose symbol or member flag word carries
// a precision; 0 (none) otherwise.
uint8_t PrecisionTag(uint32_t flags)
{
    return (flags & GLES_SYMBOL_PRECISION) != 0 ? static_cast<uint8_t>((flags >> GLES_PRECISION_SHIFT) & GLES_PRECISION_MASK)
                                                : 0;
}

// Whether an array-levels chunk fits the symbol or member after it: a
// count of 1 to 7 levels, each 1 to 65535 elements long, over a symbol or
// member that is an array itself, of no more than 65536 elements in all.
// Only the outermost level of a storage block's last member, the one of
// no declared size, has length 0, and that member's must.
bool LevelsFit(const Chunk& levels, uint32_t innermost, bool unsized)
{
    if (levels.length < 8 || levels.length % 4 != 0) {
        return false;
    }
    const uint32_t count = Word(levels.payload);
    if (count == 0 || count > MAX_OUTER_LEVELS || levels.length != (count + 1) * 4 || innermost == 0 ||
        innermost > MAX_LEVEL_LENGTH) {
        return false;
    }
    uint64_t elements = innermost;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = Word(levels.payload + 4 * (i + 1));
        if (length > MAX_LEVEL_LENGTH || (length == 0) != (i == 0 && unsized)) {
            return false;
        }
        elements *= length != 0 ? length : 1;
    }
    return elements <= MAX_ARRAY_ELEMENTS;
}

// The lists whose symbols (and their members) may be arrays of arrays:
// the values an application sets and reads, not the stages' interfaces.
bool LevelsTakeList(uint32_t list)
{
    return list == LIST_UNIFORMS || list == LIST_IMAGES || list == LIST_SAMPLERS || list == LIST_STORAGE_BUFFERS;
}

// Puts the outer levels of an array of arrays above the one level a type
// has read so far.
bool WrapLevels(TreeBuilder& tree, cmpbe_chunk_type& type, const uint8_t* levels)
{
    const uint32_t count = Word(levels);
    cmpbe_chunk_array* below = type.array;
    for (uint32_t i = count; i-- > 0;) {
        auto* holder = tree.New<cmpbe_chunk_type>();
        auto* level = tree.New<cmpbe_chunk_array>();
        if (holder == nullptr || level == nullptr) {
            return false;
        }
        holder->array = below;
        level->length = Word(levels + 4 * (i + 1));
        level->element = holder;
        below = level;
    }
    type.array = below;
    return true;
}

// Fills one symbol from its chunk; false when a field is out of range.
bool FillSymbol(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    const uint8_t* w = chunk.payload;
    const uint32_t set = Word(w + 12);
    const uint32_t binding = Word(w + 16);
    const uint32_t ioLocation = Word(w + 28);
    const uint32_t componentCount = Word(w + 36);
    const uint32_t arrayLength = Word(w + 44);
    const uint32_t nameLength = Word(w + 52);
    if (set > 0xFF || binding > 0xFFFF || ioLocation > 0xFFFF || componentCount > 4 ||
        nameLength > CONTAINER_MAX_NAME || nameLength != chunk.length - SYMBOL_WORDS * 4) {
        return false;
    }
    symbol.flags = Word(w + 4);
    symbol.semantics = Word(w + 8);
    symbol.set = static_cast<uint8_t>(set);
    symbol.binding = static_cast<uint16_t>(binding);
    symbol.explicit_offset = Word(w + 20);
    symbol.location = Word(w + 24);
    symbol.io_location = static_cast<uint16_t>(ioLocation);
    if (nameLength != 0) {
        char* name = tree.New<char>(nameLength + 1);
        if (name == nullptr) {
            return false;
        }
        memcpy(name, w + SYMBOL_WORDS * 4, nameLength);
        symbol.name = name;
        symbol.name_length = nameLength;
    }
    cmpbe_chunk_scalar* scalar = tree.New<cmpbe_chunk_scalar>();
    if (scalar == nullptr) {
        return false;
    }
    scalar->base_kind = Word(w + 32);
    scalar->component_count = static_cast<uint8_t>(componentCount);
    scalar->tag = PrecisionTag(symbol.flags);
    scalar->aux_qualifier = Word(w + 40);
    // Only a block keeps its byte size: the word shares its place with a
    // sampler's word, which the image chunk fills.
    if (scalar->base_kind == BASE_KIND_BLOCK) {
        scalar->block_word = Word(w + 48);
    }
    cmpbe_chunk_type* element = &symbol.type;
    if (arrayLength != 0) {
        symbol.type.array = tree.New<cmpbe_chunk_array>();
        element = tree.New<cmpbe_chunk_type>();
        if (symbol.type.array == nullptr || element == nullptr) {
            return false;
        }
        symbol.type.array->length = arrayLength;
        symbol.type.array->element = element;
    }
    if ((scalar->base_kind & ~CMPBE_BASE_KIND_COMBINED) == 0) {
        return false;
    }
    element->scalar = scalar;
    element->base = tree.New<cmpbe_chunk_base>();
    if (element->base == nullptr) {
        return false;
    }
    element->base->kind = scalar->base_kind;
    return true;
}

// A block's instance chunk: the block's extra record.  Only a block with
// members has the member table that holds it.
bool FillInstance(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    cmpbe_chunk_type* element = Innermost(symbol.type);
    const uint32_t length = Word(chunk.payload);
    if (element->interface_members == nullptr || element->interface_members->extra != nullptr) {
        return false;
    }
    auto* extra = tree.New<cmpbe_chunk_block_extra>();
    char* name = tree.New<char>(length + 1);
    if (extra == nullptr || name == nullptr) {
        return false;
    }
    memcpy(name, chunk.payload + INSTANCE_WORDS * 4, length);
    extra->name = name;
    extra->name_length = length;
    element->interface_members->extra = extra;
    return true;
}

// A structure symbol's type chunk: the type name of its member table.
bool FillStructType(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    cmpbe_chunk_type* element = Innermost(symbol.type);
    const uint32_t length = Word(chunk.payload);
    if (element->members == nullptr || element->members->type_name != nullptr) {
        return false;
    }
    char* name = tree.New<char>(length + 1);
    if (name == nullptr) {
        return false;
    }
    memcpy(name, chunk.payload + STRUCT_TYPE_WORDS * 4, length);
    element->members->type_name = name;
    element->members->type_name_length = length;
    return true;
}

// A symbol's matrix chunk: its element type becomes that many columns of
// the vector its symbol chunk gave (kept as the element's scalar too).
bool FillMatrix(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    cmpbe_chunk_type* element = Innermost(symbol.type);
    if (element == nullptr || element->scalar == nullptr || element->scalar->base_kind == BASE_KIND_BLOCK ||
        element->scalar->component_count < MATRIX_MIN_COLUMNS) {
        return false;
    }
    auto* matrix = tree.New<cmpbe_chunk_matrix>();
    if (matrix == nullptr) {
        return false;
    }
    matrix->column_count = static_cast<uint8_t>(Word(chunk.payload));
    matrix->column = element->scalar;
    element->matrix = matrix;
    return true;
}

// A member's array stride: the member is an array whose innermost
// elements are scalars or vectors (a matrix's and a structure's elements
// state their layout's size themselves), and the stride is whole words,
// holds the element and takes no more than a vec4's slot.
bool FillMemberArrayStride(const Chunk& chunk, cmpbe_chunk_member& member)
{
    cmpbe_chunk_array* inner = member.type.array;
    while (inner != nullptr && inner->element != nullptr && inner->element->array != nullptr) {
        inner = inner->element->array;
    }
    const cmpbe_chunk_type* element = inner != nullptr ? inner->element : nullptr;
    if (element == nullptr || element->scalar == nullptr || element->matrix != nullptr ||
        element->members != nullptr || element->scalar->base_kind < BASE_KIND_FLOAT ||
        element->scalar->base_kind > BASE_KIND_BOOL) {
        return false;
    }
    const uint32_t stride = Word(chunk.payload);
    if (stride % 4 != 0 || stride < 4u * element->scalar->component_count || stride > MAX_VALUE_STRIDE) {
        return false;
    }
    inner->stride = stride;
    return true;
}

// A member's matrix chunk: as a symbol's, with the member's row-major word
// and its stride.  A matrix has float columns of two to four components;
// its stride holds one whole vector (a row of a row-major matrix).
bool FillMemberMatrix(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_member& member)
{
    cmpbe_chunk_type* element = Innermost(member.type);
    if (element == nullptr || element->scalar == nullptr || element->matrix != nullptr ||
        element->scalar->base_kind != BASE_KIND_FLOAT || element->scalar->component_count < MATRIX_MIN_COLUMNS ||
        element->scalar->component_count > MATRIX_MAX_COLUMNS) {
        return false;
    }
    const uint32_t columns = Word(chunk.payload);
    const uint32_t rowMajor = Word(chunk.payload + 4);
    const uint32_t stride = Word(chunk.payload + 8);
    const uint32_t vector = rowMajor != 0 ? columns : element->scalar->component_count;
    if ((stride != MATRIX_PACKED_STRIDE && stride != MATRIX_VECTOR_STRIDE) || stride < 4 * vector) {
        return false;
    }
    auto* matrix = tree.New<cmpbe_chunk_matrix>();
    if (matrix == nullptr) {
        return false;
    }
    matrix->column_count = static_cast<uint8_t>(columns);
    matrix->row_major = static_cast<uint8_t>(rowMajor);
    matrix->row_stride = static_cast<uint16_t>(stride);
    matrix->column = element->scalar;
    element->matrix = matrix;
    return true;
}

// A plane record belongs to a sampler (or an array of them), not to a
// structure of samplers.
cmpbe_chunk_type* PlanesOwner(cmpbe_chunk_SYMB& symbol)
{
    cmpbe_chunk_type* element = Innermost(symbol.type);
    return element != nullptr && element->scalar != nullptr && element->scalar->base_kind == GLES_KIND_SAMPLER &&
                   element->members == nullptr
               ? element
               : nullptr;
}

bool FillPlanes(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_type& owner)
{
    auto* words = tree.New<uint32_t>(PLANE_WORDS);
    if (words == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < PLANE_WORDS; ++i) {
        words[i] = Word(chunk.payload + 4 * i);
    }
    owner.sampler_planes = words;
    return true;
}

// A symbol's image chunk: the sampler word of its (element) type.
bool FillImage(const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    cmpbe_chunk_type* element = Innermost(symbol.type);
    if (element == nullptr || element->scalar == nullptr || element->scalar->base_kind != GLES_KIND_SAMPLER) {
        return false;
    }
    element->scalar->sampler_word = Word(chunk.payload);
    return true;
}

// A symbol's ranges chunk: its usage record.
bool ValidRanges(const Chunk& chunk)
{
    if (chunk.length < RANGES_HEAD_WORDS * 4) {
        return false;
    }
    const uint32_t count = Word(chunk.payload + 4);
    return count != 0 && count <= MAX_SYMBOL_RANGES && chunk.length == (RANGES_HEAD_WORDS + RANGE_WORDS * count) * 4;
}

bool FillRanges(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    const uint32_t count = Word(chunk.payload + 4);
    auto* usage = tree.New<cmpbe_chunk_USAG>();
    auto* ranges = tree.New<cmpbe_chunk_range>(count);
    if (usage == nullptr || ranges == nullptr) {
        return false;
    }
    usage->flag_word = Word(chunk.payload);
    usage->range_count = count;
    for (uint32_t r = 0; r < count; ++r) {
        for (uint32_t w = 0; w < RANGE_WORDS; ++w) {
            ranges[r].words[w] = Word(chunk.payload + (RANGES_HEAD_WORDS + RANGE_WORDS * r + w) * 4);
        }
    }
    usage->ranges = ranges;
    symbol.usage = usage;
    return true;
}

// A symbol's value chunk: its one decoration and its initial value.
bool FillValue(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_SYMB& symbol)
{
    const uint32_t wordCount = Word(chunk.payload + 4);
    auto* decoration = tree.New<cmpbe_chunk_decoration>();
    if (decoration == nullptr) {
        return false;
    }
    decoration->value = Word(chunk.payload);
    symbol.type.decorations = decoration;
    symbol.type.decoration_count = 1;
    if (wordCount == 0) {
        return true;
    }
    auto* initial = tree.New<cmpbe_chunk_initial_value>();
    uint32_t* words = tree.New<uint32_t>(wordCount);
    if (initial == nullptr || words == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < wordCount; ++i) {
        words[i] = Word(chunk.payload + 4 * (VALUE_WORDS + i));
    }
    initial->word_count = wordCount;
    initial->words = words;
    symbol.initial_value = initial;
    return true;
}

// The draw copies a capturing stage's window addresses and vertex capacity
// into its register table at the offsets its transform-feedback built-ins
// name (an address takes 8 bytes, a stride or the capacity 4): a slot that
// does not lie inside the table is refused rather than written past it.
bool CaptureSlotsFit(const cmpbe_chunk_SSYM& uniforms, uint32_t registerCount)
{
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& s = uniforms.symbols[i];
        if (s.semantics != CMPBE_SEMANTICS_XFB_BUFFER && s.semantics != CMPBE_SEMANTICS_XFB_CAPACITY) {
            continue;
        }
        const uint64_t slot = s.type.decoration_count != 0 ? s.type.decorations[0].value : 0;
        const uint64_t bytes = s.semantics == CMPBE_SEMANTICS_XFB_BUFFER ? 8 : 4;
        if (slot + bytes > uint64_t(registerCount) * 4) {
            return false;
        }
    }
    return true;
}

// A GLES fragment stage's varying record: every input is a varying (the
// GLSL ES front end lists no built-ins), one plain entry per leaf (array
// element, and of a matrix each column), read in list order.  Integer
// inputs, which the language makes flat, are read flat; every other input
// is interpolated.  The stand-in knows no sample or centroid reads and
// makes no special entries.
bool MakeGlesVaryings(TreeBuilder& tree, const cmpbe_chunk_SSYM& inputs, cmpbe_chunk_EBIN& ebin)
{
    constexpr uint32_t MAX_ENTRIES = 255;
    constexpr uint32_t PACKING_WORDS = 1;
    // A value the stage is given without storage (its window position) is
    // no varying.
    const auto leavesOf = [](const cmpbe_chunk_SYMB& s) -> uint64_t {
        return s.location == CMPBE_SYMB_LOCATION_NONE ? 0 : ElementsOf(s.type) * ColumnsOf(s);
    };
    // A structure's or block's leaves are its members' in turn, each of its
    // own class.
    const auto kindOf = [](const cmpbe_chunk_SYMB& s, uint64_t leaf) -> uint32_t {
        return LeafKind(ElementOf(s), leaf % ColumnsOf(s));
    };
    uint64_t leaves = 0;
    for (uint32_t i = 0; inputs.symbols != nullptr && i < inputs.count && leaves < MAX_ENTRIES; ++i) {
        leaves += leavesOf(inputs.symbols[i]);
    }
    const uint32_t count = leaves < MAX_ENTRIES ? static_cast<uint32_t>(leaves) : MAX_ENTRIES;
    auto* vary = tree.New<cmpbe_chunk_GLES_VARY>();
    auto* entries = count != 0 ? tree.New<cmpbe_chunk_GLES_VARY_entry>(count) : nullptr;
    if (vary == nullptr || (count != 0 && entries == nullptr)) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; inputs.symbols != nullptr && i < inputs.count && n < count; ++i) {
        const cmpbe_chunk_SYMB& s = inputs.symbols[i];
        for (uint64_t leaf = 0; leaf < leavesOf(s) && n < count; ++leaf, ++n) {
            const uint32_t kind = kindOf(s, leaf);
            const bool integer = kind == 2 || kind == 3;
            cmpbe_chunk_GLES_VARY_entry& e = entries[n];
            e.input_index = i;
            e.leaf_index = static_cast<uint32_t>(leaf);
            e.component_mask = CMPBE_GLES_VARY_ALL_COMPONENTS;
            e.mode = integer ? CMPBE_GLES_VARY_FLAT : CMPBE_GLES_VARY_INTERPOLATED;
            e.order_key = static_cast<uint16_t>(n);
            e.packing = PACKING_WORDS;
        }
    }
    vary->count = static_cast<uint8_t>(count);
    vary->entries = entries;
    ebin.varyings = vary;
    return true;
}

// The fragment records our compiler derives from the stage's symbols: each
// located user output is a colour output writing the render targets of its
// locations, and so is each target a GLES stage writes through a built-in
// colour output (four components, no symbol); the render-target record the
// GLES driver reads names the same targets with the components each one
// takes (an array as a run of targets), and the executable's header word
// their mask; each located input is an interpolated varying read into four
// registers of its own, in list order; a GLES stage carries its own
// varying record instead.
bool MakeFragmentRecords(TreeBuilder& tree, cmpbe_chunk_CFRA& cfra, cmpbe_chunk_EBIN& ebin, bool gles,
                         uint32_t builtinTargets, uint32_t blendSupport)
{
    if (blendSupport != 0) {
        auto* control = tree.New<cmpbe_chunk_GLES_FCTL>();
        if (control == nullptr) {
            return false;
        }
        control->blend_support = blendSupport;
        cfra.control = control;
    }
    constexpr uint32_t BUILTIN_COMPONENTS = 4;
    constexpr uint32_t TARGETS = 8;
    constexpr uint32_t HEADER_TARGET_MASK = (1u << TARGETS) - 1;
    constexpr uint32_t REGISTERS_PER_INPUT = 4;
    constexpr uint32_t MAX_VARYINGS = 255;
    const cmpbe_chunk_SSYM& outputs = cfra.common.outputs;
    const auto lengthOf = [](const cmpbe_chunk_SYMB& s) {
        return s.type.array != nullptr && s.type.array->length != 0 ? s.type.array->length : 1U;
    };
    const auto componentsOf = [](const cmpbe_chunk_SYMB& s) -> uint32_t {
        const cmpbe_chunk_type* element = Innermost(s.type);
        return element != nullptr && element->scalar != nullptr ? element->scalar->component_count : 4;
    };
    uint32_t colour = 0;
    uint32_t targets = 0;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        const cmpbe_chunk_SYMB& s = outputs.symbols[i];
        if (s.semantics == 0 && s.io_location != CMPBE_SYMB_IO_LOCATION_NONE) {
            ++colour;
            for (uint32_t l = s.io_location; l < s.io_location + lengthOf(s) && l < TARGETS; ++l) {
                ++targets;
            }
        }
    }
    for (uint32_t l = 0; l < TARGETS; ++l) {
        if ((builtinTargets >> l & 1) != 0) {
            ++colour;
            ++targets;
        }
    }
    if (colour != 0) {
        auto* vars = tree.New<cmpbe_chunk_FOUT>(colour);
        auto* table = tree.New<cmpbe_chunk_FRTO>();
        auto* entries = targets != 0 ? tree.New<cmpbe_chunk_FRTO_entry>(targets) : nullptr;
        auto* record = targets != 0 ? tree.New<cmpbe_chunk_GRTR>() : nullptr;
        auto* runs = targets != 0 ? tree.New<cmpbe_chunk_GRTE>(colour) : nullptr;
        if (vars == nullptr || table == nullptr ||
            (targets != 0 && (entries == nullptr || record == nullptr || runs == nullptr))) {
            return false;
        }
        uint32_t v = 0;
        uint32_t t = 0;
        uint32_t r = 0;
        for (uint32_t i = 0; i < outputs.count; ++i) {
            const cmpbe_chunk_SYMB& s = outputs.symbols[i];
            if (s.semantics != 0 || s.io_location == CMPBE_SYMB_IO_LOCATION_NONE) {
                continue;
            }
            const bool array = s.type.array != nullptr;
            vars[v++] = {s.io_location, componentsOf(s), array ? lengthOf(s) : 0};
            for (uint32_t l = s.io_location; l < s.io_location + lengthOf(s) && l < TARGETS; ++l) {
                entries[t++] = {l, 0, 0};
            }
            if (s.io_location < TARGETS) {
                runs[r++] = {s.io_location, componentsOf(s), array ? lengthOf(s) : 0, array ? componentsOf(s) : 0};
            }
        }
        for (uint32_t l = 0; l < TARGETS; ++l) {
            if ((builtinTargets >> l & 1) != 0) {
                vars[v++] = {l, BUILTIN_COMPONENTS, 0};
                entries[t++] = {l, 0, 0};
                runs[r++] = {l, BUILTIN_COMPONENTS, 0, 0};
            }
        }
        table->count = targets;
        table->entries = entries;
        // The GLES driver takes the fragment shader descriptor's mask of
        // written targets from the low byte of the executable's header word.
        if (gles) {
            uint32_t written = 0;
            for (uint32_t k = 0; k < targets; ++k) {
                written |= 1u << entries[k].location;
            }
            ebin.header = (ebin.header & ~HEADER_TARGET_MASK) | written;
        }
        cfra.output_var_count = colour;
        cfra.output_vars = vars;
        ebin.render_targets = table;
        if (record != nullptr) {
            record->count = r;
            record->entries = runs;
            cfra.render_targets = record;
        }
    }
    const cmpbe_chunk_SSYM& inputs = cfra.common.inputs;
    if (gles) {
        return MakeGlesVaryings(tree, inputs, ebin);
    }
    uint32_t located = 0;
    for (uint32_t i = 0; i < inputs.count && located < MAX_VARYINGS; ++i) {
        located += inputs.symbols[i].io_location != CMPBE_SYMB_IO_LOCATION_NONE ? 1 : 0;
    }
    if (located == 0) {
        return true;
    }
    auto* vary = tree.New<cmpbe_chunk_VARY>();
    auto* entries = tree.New<cmpbe_chunk_VARY_entry>(located);
    if (vary == nullptr || entries == nullptr) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < inputs.count && n < located; ++i) {
        if (inputs.symbols[i].io_location == CMPBE_SYMB_IO_LOCATION_NONE) {
            continue;
        }
        cmpbe_chunk_VARY_entry& e = entries[n];
        e.symbol_index = static_cast<uint16_t>(i);
        e.component_mask = 0xFF;
        e.vgpr = static_cast<uint16_t>(REGISTERS_PER_INPUT * n);
        ++n;
    }
    vary->count = static_cast<uint8_t>(located);
    vary->entries = entries;
    ebin.varyings = vary;
    return true;
}

// The vertex inputs every executable of a vertex stage reads: each located
// input of the inputs list, one hardware slot per location it covers, and
// each system value it reads, which takes no slot: the drivers turn those
// into their descriptors' enables.
cmpbe_chunk_VINL* MakeVertexInputs(TreeBuilder& tree, const cmpbe_chunk_SSYM& inputs)
{
    const auto read = [&inputs](uint32_t i) {
        return inputs.symbols[i].io_location != CMPBE_SYMB_IO_LOCATION_NONE ||
               IsVertexSystemValue(inputs.symbols[i].semantics);
    };
    uint32_t count = 0;
    for (uint32_t i = 0; i < inputs.count; ++i) {
        count += read(i) ? 1 : 0;
    }
    // The head and its records in one block: the records follow the head.
    auto* block = tree.New<uint8_t>(sizeof(cmpbe_chunk_VINL) + uint64_t(count) * sizeof(cmpbe_chunk_VINP));
    if (block == nullptr) {
        return nullptr;
    }
    auto* head = reinterpret_cast<cmpbe_chunk_VINL*>(block);
    auto* records = reinterpret_cast<cmpbe_chunk_VINP*>(block + sizeof(cmpbe_chunk_VINL));
    for (uint32_t i = 0; i < inputs.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = inputs.symbols[i];
        if (!read(i)) {
            continue;
        }
        if (symbol.io_location == CMPBE_SYMB_IO_LOCATION_NONE) {
            cmpbe_chunk_VINP& value = records[head->count++];
            value.symbol_index = i;
            value.register_index = static_cast<int32_t>(head->count - 1);
            value.slot_count = 0;
            value.slots = nullptr;
            continue;
        }
        const cmpbe_chunk_type* element =
            Innermost(symbol.type);
        const uint32_t components =
            element != nullptr && element->scalar != nullptr ? element->scalar->component_count : 1;
        // A matrix takes one location per column.
        const uint32_t columns =
            element != nullptr && element->matrix != nullptr && element->matrix->column_count != 0
                ? element->matrix->column_count
                : 1;
        const uint32_t locations = (symbol.type.array != nullptr ? symbol.type.array->length : 1) * columns;
        auto* slots = tree.New<cmpbe_chunk_VINS>(locations);
        if (slots == nullptr) {
            return nullptr;
        }
        for (uint32_t k = 0; k < locations; ++k) {
            slots[k].component_offset = k * components;
            slots[k].slot = symbol.io_location + k;
        }
        cmpbe_chunk_VINP& record = records[head->count++];
        record.symbol_index = i;
        record.register_index = static_cast<int32_t>(head->count - 1);
        record.slot_count = locations;
        record.slots = slots;
    }
    return head;
}

// The GLES input items of every executable of a vertex stage: each input
// with an attribute location, one register per location it covers (a
// matrix one per column, an array one per element), the register being
// that location.  System values take no location and get no item.
bool MakeGlesVertexInputItems(TreeBuilder& tree, cmpbe_chunk_CMMN& common)
{
    const cmpbe_chunk_SSYM& inputs = common.inputs;
    uint32_t count = 0;
    for (uint32_t i = 0; i < inputs.count; ++i) {
        count += inputs.symbols[i].io_location != CMPBE_SYMB_IO_LOCATION_NONE ? 1 : 0;
    }
    if (count == 0) {
        return true;
    }
    auto* items = tree.New<cmpbe_chunk_GLES_INPUT>(count);
    if (items == nullptr) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < inputs.count && n < count; ++i) {
        const cmpbe_chunk_SYMB& symbol = inputs.symbols[i];
        if (symbol.io_location == CMPBE_SYMB_IO_LOCATION_NONE) {
            continue;
        }
        const cmpbe_chunk_type* element = Innermost(symbol.type);
        const uint32_t elements = symbol.type.array != nullptr && symbol.type.array->length != 0
                                      ? symbol.type.array->length
                                      : 1;
        const cmpbe_chunk_matrix* matrix = element != nullptr ? element->matrix : nullptr;
        const cmpbe_chunk_scalar* scalar =
            matrix != nullptr ? matrix->column : element != nullptr ? element->scalar : nullptr;
        const uint32_t columns = matrix != nullptr && matrix->column_count != 0 ? matrix->column_count : 1;
        const uint32_t components = scalar != nullptr && scalar->component_count != 0 ? scalar->component_count : 1;
        const uint32_t registers = elements * columns;
        auto* list = tree.New<cmpbe_chunk_GLES_INPUT_REG>(registers);
        if (list == nullptr) {
            return false;
        }
        for (uint32_t k = 0; k < registers; ++k) {
            list[k] = {k * components, symbol.io_location + k, components};
        }
        items[n++] = {i, 1, static_cast<int32_t>(symbol.io_location), registers, list};
    }
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        common.ebins[e].input_count = n;
        common.ebins[e].inputs = items;
    }
    return true;
}

// What every executable of a vertex stage exports: each located user
// output, at its component position (four per location) in the output
// record that follows the position, sized in 32-bit words.
// A GLES vertex stage that writes its outputs to memory exports instead
// every output with a varying range, at its slot, each with its register
// entry.
bool MakeMemoryVertexExports(TreeBuilder& tree, cmpbe_chunk_CMMN& common)
{
    const cmpbe_chunk_SSYM& outputs = common.outputs;
    const auto slotOf = [](const cmpbe_chunk_SYMB& s, uint32_t& slot, uint32_t& size) {
        for (uint32_t r = 0; s.usage != nullptr && r < s.usage->range_count; ++r) {
            if (s.usage->ranges[r].words[3] == CMPBE_RANGE_KIND_VARYING) {
                slot = s.usage->ranges[r].words[1];
                size = s.usage->ranges[r].words[2];
                return true;
            }
        }
        return false;
    };
    uint32_t count = 0;
    uint32_t slot = 0;
    uint32_t size = 0;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        count += slotOf(outputs.symbols[i], slot, size) ? 1 : 0;
    }
    auto* entries = tree.New<cmpbe_chunk_ESYM_entry>(count);
    auto* records = tree.New<uint32_t>(uint64_t(count) * CMPBE_RANGE_WORDS);
    if (entries == nullptr || records == nullptr) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < outputs.count && n < count; ++i) {
        if (!slotOf(outputs.symbols[i], slot, size)) {
            continue;
        }
        uint32_t* record = records + n * CMPBE_RANGE_WORDS;
        record[2] = slot;
        record[4] = CMPBE_RANGE_KIND_VARYING;
        record[5] = size;
        entries[n] = {i, 1, slot, size, record};
        ++n;
    }
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        common.ebins[e].exports.count = count;
        common.ebins[e].exports.entries = entries;
    }
    return true;
}

// A Vulkan binning executable also exports the per-vertex built-ins the
// stage writes (the position the tiler reads first), at the record's start
// as the built-ins have no location; the rendering executable exports the
// same but the position, which only the tiler reads: its point size sizes
// the rasterised points, its clip and cull distances follow its user
// outputs in its record, and a layer the shader writes picks the layer the
// primitive is drawn to.
bool IsPerVertexBuiltin(uint32_t semantics)
{
    return semantics == CMPBE_SEMANTICS_POSITION || semantics == CMPBE_SEMANTICS_POINT_SIZE ||
           semantics == CMPBE_SEMANTICS_CLIP_DISTANCE || semantics == CMPBE_SEMANTICS_CULL_DISTANCE ||
           semantics == CMPBE_SEMANTICS_LAYER;
}

bool IsBinningExecutable(uint32_t variant)
{
    return variant == VERTEX_EXECUTABLE_BINNING || variant == VERTEX_EXECUTABLE_BINNING_XFB;
}

bool MakeVertexExports(TreeBuilder& tree, cmpbe_chunk_CMMN& common, bool gles)
{
    const cmpbe_chunk_SSYM& outputs = common.outputs;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        if (outputs.symbols[i].usage != nullptr) {
            return MakeMemoryVertexExports(tree, common);
        }
    }
    const auto located = [](const cmpbe_chunk_SYMB& s) {
        return s.semantics == 0 && s.io_location != CMPBE_SYMB_IO_LOCATION_NONE;
    };
    const auto position = [gles](const cmpbe_chunk_SYMB& s) { return !gles && s.semantics == CMPBE_SEMANTICS_POSITION; };
    const auto builtin = [gles](const cmpbe_chunk_SYMB& s) {
        return !gles && s.semantics != CMPBE_SEMANTICS_POSITION && IsPerVertexBuiltin(s.semantics);
    };
    uint32_t count = 0;
    uint32_t positions = 0;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        count += located(outputs.symbols[i]) || builtin(outputs.symbols[i]) ? 1 : 0;
        positions += position(outputs.symbols[i]) ? 1 : 0;
    }
    if (count + positions == 0) {
        return true;
    }
    // The binning list is the position, the other built-ins, then the user
    // outputs; the other executables read it past the position.
    auto* entries = tree.New<cmpbe_chunk_ESYM_entry>(uint64_t(count) + positions);
    if (entries == nullptr) {
        return false;
    }
    const auto fill = [&outputs](cmpbe_chunk_ESYM_entry& entry, uint32_t i) {
        const cmpbe_chunk_SYMB& s = outputs.symbols[i];
        entry.symbol_index = i;
        entry.use = 1;
        entry.offset = s.location;
        entry.size = static_cast<uint32_t>(ComponentsOf(s) * ElementsOf(s.type));
    };
    uint32_t n = 0;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        if (position(outputs.symbols[i])) {
            fill(entries[n++], i);
        }
    }
    for (uint32_t i = 0; i < outputs.count; ++i) {
        if (builtin(outputs.symbols[i])) {
            fill(entries[n++], i);
        }
    }
    for (uint32_t i = 0; i < outputs.count; ++i) {
        if (located(outputs.symbols[i])) {
            fill(entries[n++], i);
        }
    }
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        const bool binning = IsBinningExecutable(common.ebins[e].variant);
        common.ebins[e].exports.count = binning ? count + positions : count;
        common.ebins[e].exports.entries = binning || count == 0 ? entries : entries + positions;
        if (common.ebins[e].exports.count == 0) {
            common.ebins[e].exports.entries = nullptr;
        }
    }
    return true;
}

// A GLES binning executable computes only what the tiler reads: the
// position, which is no export of its own, so the user outputs are the
// rendering executable's alone.
void KeepBinningToPositions(cmpbe_chunk_CMMN& common)
{
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        if (common.ebins[e].variant == VERTEX_EXECUTABLE_BINNING) {
            common.ebins[e].exports.count = 0;
            common.ebins[e].exports.entries = nullptr;
        }
    }
}

// A pass-through chunk: its two names fit it exactly.
bool ValidPassThrough(const Chunk& chunk)
{
    if (chunk.length < PASS_THROUGH_WORDS * 4) {
        return false;
    }
    const uint32_t output = Word(chunk.payload + 8);
    const uint32_t input = Word(chunk.payload + 12);
    return output <= CONTAINER_MAX_NAME && input <= CONTAINER_MAX_NAME &&
           chunk.length == PASS_THROUGH_WORDS * 4 + output + input;
}

// The control executable's list of outputs it copies from inputs; the
// names point into the container's copy in the tree.
bool MakePassThrough(TreeBuilder& tree, const std::vector<Chunk>& chunks, cmpbe_chunk_EBIN& ebin)
{
    auto* list = tree.New<cmpbe_chunk_PTHL>();
    auto* records = tree.New<cmpbe_chunk_PTHR>(static_cast<uint32_t>(chunks.size()));
    if (list == nullptr || records == nullptr) {
        return false;
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
        const uint8_t* w = chunks[i].payload;
        cmpbe_chunk_PTHR& r = records[i];
        r.output_location = Word(w);
        r.input_location = Word(w + 4);
        r.output_name_length = Word(w + 8);
        r.input_name_length = Word(w + 12);
        char* names = tree.New<char>(r.output_name_length + r.input_name_length + 1);
        if (names == nullptr) {
            return false;
        }
        memcpy(names, w + PASS_THROUGH_WORDS * 4, r.output_name_length + r.input_name_length);
        r.output_name = names;
        r.input_name = names + r.output_name_length;
    }
    list->count = static_cast<uint32_t>(chunks.size());
    list->records = records;
    ebin.pass_through = list;
    return true;
}

// One executable per key of the chunk, each a copy of the plain one with
// the stage's vertex inputs.
bool MakeVertexExecutables(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_CMMN& common)
{
    const uint32_t count = chunk.length / 4;
    cmpbe_chunk_EBIN* ebins = tree.New<cmpbe_chunk_EBIN>(count);
    cmpbe_chunk_VINL* inputs = MakeVertexInputs(tree, common.inputs);
    if (ebins == nullptr || inputs == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ebins[i] = common.ebins[0];
        ebins[i].variant = Word(chunk.payload + 4 * i);
        ebins[i].vertex_inputs = inputs;
    }
    common.ebins = ebins;
    common.ebin_count = count;
    return true;
}

// The plain executable of a fragment stage, then its filtered one: the
// same code, records and figures, and the filter record the chunk gives.
bool MakeFilteredExecutable(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_CMMN& common)
{
    cmpbe_chunk_EBIN* ebins = tree.New<cmpbe_chunk_EBIN>(2);
    auto* filter = tree.New<cmpbe_chunk_CATF>();
    if (ebins == nullptr || filter == nullptr) {
        return false;
    }
    memcpy(filter, chunk.payload, sizeof(*filter));
    ebins[0] = common.ebins[0];
    ebins[1] = common.ebins[0];
    ebins[1].variant = FRAGMENT_EXECUTABLE_FILTERED;
    ebins[1].catf = filter;
    common.ebins = ebins;
    common.ebin_count = 2;
    return true;
}

bool ValidBlendJumps(const Chunk& chunk)
{
    const uint32_t distance = Word(chunk.payload);
    const uint32_t base = Word(chunk.payload + 4);
    const uint32_t targets = Word(chunk.payload + 8);
    return distance != 0 && distance % BLEND_SLOT_DISTANCE == 0 && base % BLEND_SLOT_DISTANCE == 0 && targets != 0 &&
           (targets & ~BLEND_JUMP_TARGETS) == 0;
}

// After each executable, the ones the GLES draw path picks for blend
// shaders and the depth source: the same code, records and figures, the
// two with the jumps carrying the chunk's record.
bool MakeBlendJumpExecutables(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_CMMN& common)
{
    constexpr uint32_t KEYS[] = {FRAGMENT_EXECUTABLE_BLEND_JUMPS,
                                 FRAGMENT_EXECUTABLE_BLEND_JUMPS | FRAGMENT_EXECUTABLE_DEPTH_SOURCE,
                                 FRAGMENT_EXECUTABLE_DEPTH_SOURCE};
    constexpr uint32_t PER_EXECUTABLE = 1 + sizeof(KEYS) / sizeof(KEYS[0]);
    const uint32_t count = common.ebin_count;
    cmpbe_chunk_EBIN* ebins = tree.New<cmpbe_chunk_EBIN>(count * PER_EXECUTABLE);
    auto* jumps = tree.New<cmpbe_chunk_BJMP>();
    if (ebins == nullptr || jumps == nullptr) {
        return false;
    }
    *jumps = {Word(chunk.payload), Word(chunk.payload + 4), Word(chunk.payload + 8), 0};
    for (uint32_t i = 0; i < count; ++i) {
        ebins[i] = common.ebins[i];
        for (uint32_t k = 0; k < PER_EXECUTABLE - 1; ++k) {
            cmpbe_chunk_EBIN& e = ebins[count + i * (PER_EXECUTABLE - 1) + k];
            e = common.ebins[i];
            e.variant = common.ebins[i].variant | KEYS[k];
            e.blend_jumps = (KEYS[k] & FRAGMENT_EXECUTABLE_BLEND_JUMPS) != 0 ? jumps : nullptr;
        }
    }
    common.ebins = ebins;
    common.ebin_count = count * PER_EXECUTABLE;
    return true;
}

// A copy of the geometry program's plain executable that runs one of the
// programs built around it: its code and figures, none of its relocations,
// folding programs or exports, which name the geometry program's symbols.
cmpbe_chunk_EBIN* CopyGeometryExecutable(TreeBuilder& tree, const cmpbe_chunk_EBIN& plain)
{
    cmpbe_chunk_EBIN* copy = tree.New<cmpbe_chunk_EBIN>();
    if (copy == nullptr) {
        return nullptr;
    }
    copy->variant = plain.variant;
    copy->register_count = plain.register_count;
    copy->total_size = plain.total_size;
    copy->flags = plain.flags;
    copy->tls_size = plain.tls_size;
    copy->output_size = plain.output_size;
    copy->code = plain.code;
    copy->code_size = plain.code_size;
    return copy;
}

// The binning program of a geometry stage that captures its outputs does
// the capturing: its uniforms are the program's transform-feedback
// built-ins, whose slots lie inside the register figure it shares.
bool GiveCaptureSlots(TreeBuilder& tree, const cmpbe_chunk_SSYM& uniforms, cmpbe_chunk_CMMN& binning)
{
    const auto capture = [](const cmpbe_chunk_SYMB& s) {
        return s.semantics == CMPBE_SEMANTICS_XFB_BUFFER || s.semantics == CMPBE_SEMANTICS_XFB_CAPACITY;
    };
    uint32_t count = 0;
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        count += capture(uniforms.symbols[i]) ? 1 : 0;
    }
    if (count == 0) {
        return true;
    }
    auto* symbols = tree.New<cmpbe_chunk_SYMB>(count);
    if (symbols == nullptr) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        if (capture(uniforms.symbols[i])) {
            symbols[n++] = uniforms.symbols[i];
        }
    }
    binning.uniforms = {count, 0, symbols};
    return true;
}

// The geometry record around the geometry program: its modes, the binning
// and rendering programs that read the emitted vertices (each reads every
// output of the geometry program at the output's location and writes the
// same outputs), and the "cspc" program ahead of it, which reads nothing.
// Each input carries one location record, its vertex-input slot.
bool MakeGeometryRecord(TreeBuilder& tree, const Chunk& chunk, cmpbe_chunk_GEOM& record)
{
    const uint8_t* w = chunk.payload;
    const uint32_t outputVertices = Word(w + 8);
    const uint32_t invocations = Word(w + 12);
    if (outputVertices > 0xFFFF || invocations > 0xFFFF) {
        return false;
    }
    record.input_primitive = Word(w);
    record.output_primitive = Word(w + 4);
    record.max_output_vertices = static_cast<uint16_t>(outputVertices);
    record.invocations = static_cast<uint16_t>(invocations);
    record.static_output = nullptr;
    auto& program = *reinterpret_cast<cmpbe_chunk_CMMN*>(record.parts[CMPBE_GEOMETRY_PART_PROGRAM]);
    if (program.ebin_count == 0 || program.ebins == nullptr) {
        return false;
    }
    const cmpbe_chunk_SSYM& outputs = program.outputs;
    for (const uint32_t part : {CMPBE_GEOMETRY_PART_BINNING, CMPBE_GEOMETRY_PART_RENDERING, CMPBE_GEOMETRY_PART_CSPC}) {
        auto& common = *reinterpret_cast<cmpbe_chunk_CMMN*>(record.parts[part]);
        common = {};
        common.language = program.language;
        common.ebin_count = 1;
        common.ebins = CopyGeometryExecutable(tree, program.ebins[0]);
        if (common.ebins == nullptr) {
            return false;
        }
        if (part == CMPBE_GEOMETRY_PART_BINNING && !GiveCaptureSlots(tree, program.uniforms, common)) {
            return false;
        }
        if (part == CMPBE_GEOMETRY_PART_CSPC || outputs.count == 0) {
            continue;
        }
        common.outputs = outputs;
        auto* inputs = tree.New<cmpbe_chunk_SYMB>(outputs.count);
        auto* locations = tree.New<cmpbe_chunk_LOCR>(outputs.count);
        if (inputs == nullptr || locations == nullptr) {
            return false;
        }
        for (uint32_t i = 0; i < outputs.count; ++i) {
            inputs[i] = outputs.symbols[i];
            const uint64_t components = inputs[i].type.array == nullptr ? ComponentsOf(inputs[i]) : 4;
            locations[i] = {0, inputs[i].io_location, static_cast<uint32_t>(4 * components)};
            inputs[i].location_record_count = 1;
            inputs[i].location_records = &locations[i];
        }
        common.inputs = {outputs.count, 0, inputs};
    }
    return true;
}

// A folding program's chunk: its counts fit the chunk and each other, and
// every operand names a record that exists, an operation only one behind
// the naming one (so the records hold no cycle) and behind the program's own.
bool ValidFolding(const Chunk& chunk)
{
    if (chunk.length < FOLDING_HEAD_WORDS * 4) {
        return false;
    }
    const uint8_t* w = chunk.payload;
    const uint32_t base = Word(w);
    const uint32_t top = Word(w + 4);
    const uint32_t ops = Word(w + 8);
    const uint32_t leaves = Word(w + 12);
    if (base > 0xFFFF || top > ops || top > 0xFFFF || ops > MAX_FOLDING_RECORDS || leaves > MAX_FOLDING_RECORDS ||
        chunk.length != (FOLDING_HEAD_WORDS + FOLDING_OP_WORDS * ops + FOLDING_LEAF_WORDS * leaves) * 4) {
        return false;
    }
    for (uint32_t i = 0; i < ops; ++i) {
        const uint8_t* op = w + (FOLDING_HEAD_WORDS + FOLDING_OP_WORDS * i) * 4;
        if (Word(op + 8) > 0xFFFF || Word(op + 12) == 0) {
            return false;
        }
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t ref = Word(op + 12 + 4 * k);
            const uint32_t index = ref & FOLDING_REF_INDEX;
            const uint32_t kind = ref & ~FOLDING_REF_INDEX;
            const bool fits = ref == 0 || (kind == FOLDING_REF_OP && index > i && index >= top && index < ops) ||
                              (kind == FOLDING_REF_LEAF && index < leaves);
            if (!fits) {
                return false;
            }
        }
    }
    for (uint32_t i = 0; i < leaves; ++i) {
        const uint8_t* leaf = w + (FOLDING_HEAD_WORDS + FOLDING_OP_WORDS * ops + FOLDING_LEAF_WORDS * i) * 4;
        for (uint32_t k : {1u, 2u, 3u, 8u, 9u}) {
            if (Word(leaf + 4 * k) > 0xFFFF) {
                return false;
            }
        }
    }
    return true;
}

// The folding programs of the executable (EBIN@24 and @56) from their
// checked chunks.
bool MakeFolding(TreeBuilder& tree, const std::vector<Chunk>& chunks, cmpbe_chunk_EBIN& ebin)
{
    auto* programs = tree.New<cpom_fcp_program>(chunks.size());
    if (programs == nullptr) {
        return false;
    }
    for (size_t p = 0; p < chunks.size(); ++p) {
        const uint8_t* w = chunks[p].payload;
        const uint32_t opCount = Word(w + 8);
        const uint32_t leafCount = Word(w + 12);
        cpom_fcp_op* ops = opCount != 0 ? tree.New<cpom_fcp_op>(opCount) : nullptr;
        cpom_fcp_operand* operands = opCount != 0 ? tree.New<cpom_fcp_operand>(2ull * opCount) : nullptr;
        cpom_fcp_leaf* leaves = leafCount != 0 ? tree.New<cpom_fcp_leaf>(leafCount) : nullptr;
        if ((opCount != 0 && (ops == nullptr || operands == nullptr)) || (leafCount != 0 && leaves == nullptr)) {
            return false;
        }
        auto operand = [&](uint32_t ref, cpom_fcp_operand& out) {
            const uint32_t index = ref & FOLDING_REF_INDEX;
            if ((ref & ~FOLDING_REF_INDEX) == FOLDING_REF_OP) {
                out.op = &ops[index];
            } else if ((ref & ~FOLDING_REF_INDEX) == FOLDING_REF_LEAF) {
                out.leaf = &leaves[index];
            }
        };
        for (uint32_t i = 0; i < opCount; ++i) {
            const uint8_t* r = w + (FOLDING_HEAD_WORDS + FOLDING_OP_WORDS * i) * 4;
            cpom_fcp_op& op = ops[i];
            op.code = Word(r);
            op.sub_code = Word(r + 4);
            op.components = static_cast<uint16_t>(Word(r + 8));
            operand(Word(r + 12), op.first);
            if (Word(r + 16) != 0) {
                operand(Word(r + 16), operands[2 * i]);
                op.second = &operands[2 * i];
            }
            if (Word(r + 20) != 0) {
                operand(Word(r + 20), operands[2 * i + 1]);
                op.third = &operands[2 * i + 1];
            }
        }
        for (uint32_t i = 0; i < leafCount; ++i) {
            const uint8_t* r = w + (FOLDING_HEAD_WORDS + FOLDING_OP_WORDS * opCount + FOLDING_LEAF_WORDS * i) * 4;
            cpom_fcp_leaf& leaf = leaves[i];
            leaf.kind = Word(r);
            leaf.stride = static_cast<uint16_t>(Word(r + 4));
            leaf.components = static_cast<uint16_t>(Word(r + 8));
            leaf.element_words = static_cast<uint16_t>(Word(r + 12));
            for (uint32_t k = 0; k < 4; ++k) {
                leaf.values[k] = Word(r + 16 + 4 * k);
            }
            leaf.offset = static_cast<uint16_t>(Word(r + 32));
            leaf.id_adjust = static_cast<uint16_t>(Word(r + 36));
            leaf.symbol = Word(r + 40);
            leaf.symbol_offset = Word(r + 44);
        }
        programs[p].output_base = static_cast<uint16_t>(Word(w));
        programs[p].op_count = static_cast<uint16_t>(Word(w + 4));
        programs[p].ops = ops;
    }
    ebin.folding_count = static_cast<uint32_t>(chunks.size());
    ebin.folding = programs;
    return true;
}

// A GLES stage's default uniforms lie in storage block 0, one vec4 slot per
// element (a matrix one per column), where the driver keeps their values:
// the block's size is the end of the last slot.  Uniform blocks are bound
// buffers and take no storage here.
bool MakeBufferSizes(TreeBuilder& tree, cmpbe_chunk_CMMN& common)
{
    uint64_t end = 0;
    for (uint32_t i = 0; common.uniforms.symbols != nullptr && i < common.uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = common.uniforms.symbols[i];
        const cmpbe_chunk_type* element = Innermost(symbol.type);
        const bool block = element->scalar != nullptr && element->scalar->base_kind == GLES_KIND_BLOCK;
        if (block || (symbol.location >> GLES_BLOCK_SHIFT) != 0) {
            continue;
        }
        const uint64_t count = ElementsOf(symbol.type);
        const uint64_t slot_end =
            (symbol.location & GLES_OFFSET_MASK) + GLES_SLOT_BYTES * count * ColumnsOf(symbol);
        end = slot_end > end ? slot_end : end;
    }
    if (end == 0) {
        return true;
    }
    auto* sizes = tree.New<uint64_t>(1);
    if (sizes == nullptr) {
        return false;
    }
    sizes[0] = end;
    common.buffer_sizes = sizes;
    common.buffer_size_count = 1;
    common.uniform_block_count = 0;
    return true;
}

// Only a block with members has the member table its extra record hangs
// from.
bool CarriesInstance(const Symbol& s)
{
    return !s.instanceName.empty() && !s.members.empty();
}

// A structure is the symbol of the structure kind with members (the same
// number is an image kind of a Vulkan stage, which has none).
bool IsStructure(const Symbol& s)
{
    return s.baseKind == BASE_KIND_STRUCT && !s.members.empty();
}

// A member of the structure kind with members of its own.
bool IsStructureMember(const BlockMember& m)
{
    return m.baseKind == BASE_KIND_STRUCT && !m.members.empty();
}

// The outer levels of an array of arrays, ahead of its symbol or member.
void PutArrayLevels(std::vector<uint8_t>& out, const std::vector<uint32_t>& outer)
{
    if (outer.empty()) {
        return;
    }
    std::vector<uint32_t> words = {static_cast<uint32_t>(outer.size())};
    words.insert(words.end(), outer.begin(), outer.end());
    PutChunk(out, TAG_ARRAY_LEVELS, words);
}

// The chunks of a member: its record, a matrix's or a structure's chunk,
// and a structure's members after it.
size_t MemberChunks(const BlockMember& m)
{
    size_t chunks = 1 + (m.columns != 0 ? 1 : 0) + (m.outerLengths.empty() ? 0 : 1) + (m.arrayStride != 0 ? 1 : 0);
    if (IsStructureMember(m)) {
        ++chunks;
        for (const BlockMember& inner : m.members) {
            chunks += MemberChunks(inner);
        }
    }
    return chunks;
}

// A structure member's record counts its members where others count
// components; they follow it, each with its own chunks, after its type
// chunk (its type name and byte size).
void PutMember(std::vector<uint8_t>& out, const BlockMember& m)
{
    const bool structure = IsStructureMember(m);
    const uint32_t memberName = static_cast<uint32_t>(m.name.size());
    PutArrayLevels(out, m.outerLengths);
    PutChunk(out, TAG_MEMBER,
             {m.offset, m.flags, m.location, m.typeCode, m.baseKind,
              structure ? static_cast<uint32_t>(m.members.size()) : m.componentCount, m.auxQualifier, m.arrayLength,
              memberName},
             m.name.data(), memberName);
    if (m.arrayStride != 0) {
        PutChunk(out, TAG_ARRAY_STRIDE, {m.arrayStride});
    }
    if (m.columns != 0) {
        PutChunk(out, TAG_MATRIX, {m.columns, m.rowMajor ? 1u : 0u, m.matrixStride});
    }
    if (structure) {
        const uint32_t typeLength = static_cast<uint32_t>(m.typeName.size());
        PutChunk(out, TAG_STRUCT_TYPE, {typeLength, m.byteSize}, m.typeName.data(), typeLength);
        for (const BlockMember& inner : m.members) {
            PutMember(out, inner);
        }
    }
}

}  // namespace

uint32_t WorkRegisterFigure(uint32_t listedRegisters)
{
    constexpr uint32_t kComponents = 4;
    constexpr uint32_t kLimit = 0xFFFF;
    const uint32_t registers = listedRegisters < kLimit / kComponents ? listedRegisters : kLimit / kComponents;
    return registers != 0 ? registers * kComponents : kComponents;
}

void WriteContainer(const ContainerStage& stage, std::vector<uint8_t>& out)
{
    const size_t start = out.size();
    const auto& symbols = stage.reflection.symbols;
    PutBytes(out, MAGIC, 4);
    PutWord(out, CONTAINER_VERSION);
    PutWord(out, 0);  // total size, patched below
    PutWord(out, stage.reflection.stage);
    size_t members = 0;
    for (const Symbol& s : symbols) {
        for (const BlockMember& m : s.members) {
            members += MemberChunks(m);
        }
        members += (s.carriesValue ? 1 : 0) + (s.columns != 0 ? 1 : 0) + (s.ranges.empty() ? 0 : 1) +
                   (s.outerLengths.empty() ? 0 : 1) +
                   (s.samplerWord != 0 ? 1 : 0) + (CarriesInstance(s) ? 1 : 0) + (IsStructure(s) ? 1 : 0);
    }
    const size_t folding = stage.hasFacts ? stage.facts.folding.size() : 0;
    const bool builtinTargets = stage.facts.builtinColourTargets != 0;
    const bool blendSupport = stage.facts.blendSupport != 0;
    const bool tessModes = !stage.hasFacts && (stage.reflection.stage == CMPBE_V2_STAGE_TESS_CONTROL ||
                                               stage.reflection.stage == CMPBE_V2_STAGE_TESS_EVAL);
    const auto& passThrough = stage.reflection.passThrough;
    PutWord(out, static_cast<uint32_t>(3 + (stage.hasFacts ? 1 : 0) + (builtinTargets ? 1 : 0) +
                                       (blendSupport ? 1 : 0) + (tessModes ? 1 : 0) +
                                       symbols.size() +
                                       members + stage.relocations.size() + folding + passThrough.size() +
                                       (stage.vertexExecutables.empty() ? 0 : 1) +
                                       (stage.reflection.stage == CMPBE_V2_STAGE_GEOMETRY ? 1 : 0) +
                                       (stage.filteredExecutable ? 1 : 0) +
                                       (stage.blendJumpTargets != 0 ? 1 : 0)));

    std::vector<uint32_t> stageWords = {stage.reflection.localSize[0], stage.reflection.localSize[1],
                                        stage.reflection.localSize[2], stage.registerCount, stage.flags};
    // The optional words are positional: a stage with private arrays
    // carries the work-register word (0: none) before its storage bytes, so
    // every other container keeps its bytes.
    if (stage.workRegisters != 0 || stage.reflection.privateBytes != 0) {
        stageWords.push_back(stage.workRegisters);
    }
    if (stage.reflection.privateBytes != 0) {
        stageWords.push_back(stage.reflection.privateBytes);
    }
    PutChunk(out, TAG_STAGE, stageWords);
    PutChunk(out, TAG_VERSION,
             {stage.version[0], stage.version[1], stage.version[2], stage.version[3], stage.language});
    if (stage.hasFacts) {
        const GlesStageFacts& f = stage.facts;
        std::vector<uint32_t> facts = {f.localSizeDeclared, f.localSize[0], f.localSize[1], f.localSize[2],
                                       f.primitiveMode, f.spacing, f.vertexOrder, f.pointMode, f.outputVertices};
        // Only a stage with work-group local storage carries the word, so
        // that every other container keeps its bytes.
        if (f.wlsSize != 0) {
            facts.push_back(f.wlsSize);
        }
        PutChunk(out, TAG_FACTS, facts);
    }
    if (builtinTargets) {
        PutChunk(out, TAG_BUILTIN_TARGETS, {stage.facts.builtinColourTargets});
    }
    if (blendSupport) {
        PutChunk(out, TAG_BLEND_SUPPORT, {stage.facts.blendSupport});
    }
    if (tessModes) {
        const TessModes& t = stage.reflection.tess;
        PutChunk(out, TAG_TESS_MODES, {t.primitiveMode, t.spacing, t.vertexOrder, t.pointMode, t.outputVertices});
    }
    // List by list, so that a symbol's index is its position in its list.
    for (uint32_t list = 0; list < LIST_COUNT; ++list) {
        for (const Symbol& s : symbols) {
            if (s.list != list) {
                continue;
            }
            const uint32_t nameLength = static_cast<uint32_t>(s.name.size());
            PutArrayLevels(out, s.outerLengths);
            PutChunk(out, TAG_SYMBOL,
                     {s.list, s.flags, s.semantics, s.set, s.binding, s.explicitOffset, s.location, s.ioLocation,
                      s.baseKind, s.componentCount, s.auxQualifier, s.arrayLength, s.byteSize, nameLength},
                     s.name.data(), nameLength);
            if (IsStructure(s)) {
                const uint32_t typeLength = static_cast<uint32_t>(s.typeName.size());
                PutChunk(out, TAG_STRUCT_TYPE, {typeLength}, s.typeName.data(), typeLength);
            }
            if (s.columns != 0) {
                PutChunk(out, TAG_MATRIX, {s.columns});
            }
            // Only images carry the chunk, so every other container keeps
            // its bytes.
            if (s.samplerWord != 0) {
                PutChunk(out, TAG_IMAGE, {s.samplerWord});
            }
            if (CarriesInstance(s)) {
                const uint32_t instanceLength = static_cast<uint32_t>(s.instanceName.size());
                PutChunk(out, TAG_INSTANCE, {instanceLength}, s.instanceName.data(), instanceLength);
            }
            if (s.carriesValue) {
                std::vector<uint32_t> value = {s.decorationValue, static_cast<uint32_t>(s.initialValue.size())};
                value.insert(value.end(), s.initialValue.begin(), s.initialValue.end());
                PutChunk(out, TAG_VALUE, value);
            }
            for (const BlockMember& m : s.members) {
                PutMember(out, m);
            }
            if (!s.ranges.empty()) {
                std::vector<uint32_t> ranges = {s.rangeFlag, static_cast<uint32_t>(s.ranges.size() / RANGE_WORDS)};
                ranges.insert(ranges.end(), s.ranges.begin(), s.ranges.end());
                PutChunk(out, TAG_RANGES, ranges);
            }
        }
    }
    for (const Relocation& r : stage.relocations) {
        PutChunk(out, TAG_RELOCATION, {r.symbolIndex, r.sourceOffset, r.rmuOffset, r.size});
    }
    for (size_t p = 0; p < folding; ++p) {
        const FoldingProgram& program = stage.facts.folding[p];
        std::vector<uint32_t> words = {program.outputBase, program.topCount,
                                       static_cast<uint32_t>(program.ops.size()),
                                       static_cast<uint32_t>(program.leaves.size())};
        for (const FoldingOp& op : program.ops) {
            words.insert(words.end(), {op.code, op.subCode, op.components, op.operands[0], op.operands[1],
                                       op.operands[2]});
        }
        for (const FoldingLeaf& leaf : program.leaves) {
            words.insert(words.end(), {leaf.kind, leaf.stride, leaf.components, leaf.elementWords, leaf.values[0],
                                       leaf.values[1], leaf.values[2], leaf.values[3], leaf.offset, leaf.idAdjust,
                                       leaf.symbol, leaf.symbolOffset});
        }
        PutChunk(out, TAG_FOLDING, words);
    }
    for (const PassThrough& p : passThrough) {
        std::string names = p.outputName + p.inputName;
        PutChunk(out, TAG_PASS_THROUGH,
                 {p.outputLocation, p.inputLocation, static_cast<uint32_t>(p.outputName.size()),
                  static_cast<uint32_t>(p.inputName.size())},
                 names.data(), static_cast<uint32_t>(names.size()));
    }
    if (!stage.vertexExecutables.empty()) {
        PutChunk(out, TAG_VERTEX_EXECUTABLES, stage.vertexExecutables);
    }
    if (stage.reflection.stage == CMPBE_V2_STAGE_GEOMETRY) {
        const GeometryModes& g = stage.reflection.geometry;
        PutChunk(out, TAG_GEOMETRY, {g.inputPrimitive, g.outputPrimitive, g.maxOutputVertices, g.invocations});
    }
    if (stage.blendJumpTargets != 0) {
        const uint32_t base = (stage.codeSize + BLEND_SLOT_DISTANCE - 1) / BLEND_SLOT_DISTANCE * BLEND_SLOT_DISTANCE;
        PutChunk(out, TAG_BLEND_JUMPS, {BLEND_SLOT_DISTANCE, base, stage.blendJumpTargets});
    }
    if (stage.filteredExecutable) {
        PutChunk(out, TAG_FILTERED, std::vector<uint32_t>(stage.filterRecord, stage.filterRecord + FILTER_WORDS));
    }
    PutChunk(out, TAG_CODE, {}, stage.code, stage.codeSize);

    const uint32_t total = static_cast<uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i) {
        out[start + 8 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
}

bool PeekContainer(const uint8_t* data, uint64_t size, uint32_t& stage)
{
    if (data == nullptr || size < CONTAINER_HEADER_SIZE || memcmp(data, MAGIC, 4) != 0 ||
        Word(data + 4) != CONTAINER_VERSION || Word(data + 8) != size) {
        return false;
    }
    stage = Word(data + 12);
    return true;
}

bool ContainerCode(const uint8_t* data, uint64_t size, const uint8_t*& code, uint32_t& length)
{
    uint32_t stage = 0;
    if (!PeekContainer(data, size, stage)) {
        return false;
    }
    const uint32_t chunkCount = Word(data + 16);
    if (chunkCount > CONTAINER_MAX_CHUNKS) {
        return false;
    }
    ChunkCursor cursor(data, static_cast<uint32_t>(size), chunkCount);
    Chunk chunk;
    bool found = false;
    while (cursor.Next(chunk)) {
        if (IsTag(chunk, TAG_CODE)) {
            code = chunk.payload;
            length = chunk.length;
            found = true;
        }
    }
    return found && !cursor.Failed() && cursor.AtEnd();
}

int ReadContainer(const uint8_t* data, uint32_t size, cmpbe_chunk_alloc_fn allocate, void* user,
                  cmpbe_chunk_message_fn report, cmpbe_chunk_DBS2** root)
{
    uint32_t stage = 0;
    if (root == nullptr || allocate == nullptr || !PeekContainer(data, size, stage)) {
        return Fail(report, user, READ_MALFORMED, "container header is not valid");
    }
    const uint32_t chunkCount = Word(data + 16);
    if (chunkCount < 2 || chunkCount > CONTAINER_MAX_CHUNKS || uint64_t(chunkCount) * 8 > size) {
        return Fail(report, user, READ_MALFORMED, "container chunk count is not valid");
    }

    // First pass: every chunk fits, in the order the format gives, and the
    // counts that size the arrays.
    uint32_t counts[LIST_COUNT] = {};
    uint32_t relocationCount = 0;
    Chunk stageChunk = {};
    Chunk codeChunk = {};
    Chunk versionChunk = {};
    Chunk factsChunk = {};
    Chunk executablesChunk = {};
    Chunk geometryChunk = {};
    Chunk geometryExtraChunk = {};
    Chunk tessChunk = {};
    Chunk builtinTargetsChunk = {};
    Chunk blendSupportChunk = {};
    Chunk filteredChunk = {};
    Chunk blendJumpsChunk = {};
    std::vector<Chunk> passThrough;
    std::vector<Chunk> folding;
    // Members of each block symbol, in symbol order.
    std::vector<uint32_t> memberCounts;
    std::vector<bool> rangesSeen;
    {
        ChunkCursor cursor(data, size, chunkCount);
        Chunk chunk;
        uint32_t index = 0;
        uint32_t lastList = 0;
        bool previousWasSymbol = false;
        bool previousWasMember = false;
        bool previousWasGeometry = false;
        // The array levels just read, which the next chunk must take: a
        // symbol or member of a uniform, sampler, image or storage list.
        Chunk levels{};
        bool levelsPending = false;
        // The list of the last symbol, whose members follow it.
        uint32_t symbolList = LIST_COUNT;
        // The members still to come of each structure member being read,
        // the innermost last.
        std::vector<uint32_t> nested;
        for (; cursor.Next(chunk);
             previousWasSymbol = IsTag(chunk, TAG_SYMBOL), previousWasMember = IsTag(chunk, TAG_MEMBER),
             previousWasGeometry = IsTag(chunk, TAG_GEOMETRY)) {
            const bool first = index == 0;
            const bool last = index + 1 == chunkCount;
            ++index;
            const bool levelsBefore = levelsPending;
            levelsPending = false;
            if (levelsBefore && !IsTag(chunk, TAG_SYMBOL) && !IsTag(chunk, TAG_MEMBER)) {
                return Fail(report, user, READ_MALFORMED, "container array levels are not valid");
            }
            // A structure member's members follow it with nothing else
            // between them but each one's own chunks.
            if (!nested.empty() && !IsTag(chunk, TAG_MEMBER) && !IsTag(chunk, TAG_ARRAY_LEVELS) &&
                !(previousWasMember &&
                  (IsTag(chunk, TAG_MATRIX) || IsTag(chunk, TAG_STRUCT_TYPE) || IsTag(chunk, TAG_ARRAY_STRIDE)))) {
                return Fail(report, user, READ_MALFORMED, "container structure member lacks its members");
            }
            if (first) {
                if (!IsTag(chunk, TAG_STAGE) ||
                    chunk.length % 4 != 0 || chunk.length < STAGE_WORDS * 4 ||
                    chunk.length > (STAGE_WORDS + 2) * 4) {
                    return Fail(report, user, READ_MALFORMED, "container stage chunk is not valid");
                }
                stageChunk = chunk;
            } else if (last) {
                if (!IsTag(chunk, TAG_CODE)) {
                    return Fail(report, user, READ_MALFORMED, "container code chunk is missing");
                }
                codeChunk = chunk;
            } else if (IsTag(chunk, TAG_SYMBOL)) {
                const uint32_t list = chunk.length >= SYMBOL_WORDS * 4 ? Word(chunk.payload) : LIST_COUNT;
                if (list >= LIST_COUNT || list < lastList || relocationCount != 0) {
                    return Fail(report, user, READ_MALFORMED, "container symbol chunk is not valid");
                }
                lastList = list;
                symbolList = list;
                if (levelsBefore && (!LevelsTakeList(list) || !LevelsFit(levels, Word(chunk.payload + 44), false))) {
                    return Fail(report, user, READ_MALFORMED, "container array levels are not valid");
                }
                ++counts[list];
                memberCounts.push_back(0);
                rangesSeen.push_back(false);
            } else if (IsTag(chunk, TAG_MEMBER) && chunk.length >= MEMBER_WORDS * 4 &&
                       chunk.length - MEMBER_WORDS * 4 == Word(chunk.payload + 32) &&
                       Word(chunk.payload + 32) <= CONTAINER_MAX_NAME &&
                       (Word(chunk.payload + 20) <= 4 ||
                        (Word(chunk.payload + 16) == BASE_KIND_STRUCT &&
                         Word(chunk.payload + 20) <= MAX_NESTED_MEMBERS)) &&
                       !memberCounts.empty() && relocationCount == 0) {
                const bool unsized = (Word(chunk.payload + 4) & GLES_MEMBER_UNSIZED) != 0;
                if (levelsBefore &&
                    (!LevelsTakeList(symbolList) || !LevelsFit(levels, Word(chunk.payload + 28), unsized))) {
                    return Fail(report, user, READ_MALFORMED, "container array levels are not valid");
                }
                if (nested.empty()) {
                    ++memberCounts.back();
                } else {
                    --nested.back();
                }
                // A structure member counts its members in its component
                // word.
                if (Word(chunk.payload + 16) == BASE_KIND_STRUCT && Word(chunk.payload + 20) != 0) {
                    if (nested.size() >= MAX_NESTING) {
                        return Fail(report, user, READ_MALFORMED, "container structure members nest too deep");
                    }
                    nested.push_back(Word(chunk.payload + 20));
                }
                while (!nested.empty() && nested.back() == 0) {
                    nested.pop_back();
                }
            } else if (IsTag(chunk, TAG_MATRIX) && previousWasSymbol && chunk.length == MATRIX_WORDS * 4 &&
                       Word(chunk.payload) >= MATRIX_MIN_COLUMNS && Word(chunk.payload) <= MATRIX_MAX_COLUMNS) {
                // Its symbol's, so it must follow the symbol at once.
            } else if (IsTag(chunk, TAG_MATRIX) && previousWasMember && chunk.length == MEMBER_MATRIX_WORDS * 4 &&
                       Word(chunk.payload) >= MATRIX_MIN_COLUMNS && Word(chunk.payload) <= MATRIX_MAX_COLUMNS &&
                       Word(chunk.payload + 4) <= 1) {
                // Its member's, so it must follow the member at once.
            } else if (IsTag(chunk, TAG_ARRAY_STRIDE) && previousWasMember && chunk.length == ARRAY_STRIDE_WORDS * 4) {
                // Its member's, so it must follow the member at once; the
                // member's element checks the word.
            } else if (IsTag(chunk, TAG_STRUCT_TYPE) && previousWasSymbol && chunk.length >= STRUCT_TYPE_WORDS * 4 &&
                       Word(chunk.payload) <= CONTAINER_MAX_NAME &&
                       chunk.length - STRUCT_TYPE_WORDS * 4 == Word(chunk.payload)) {
                // Its symbol's, so it must follow the symbol at once.
            } else if (IsTag(chunk, TAG_STRUCT_TYPE) && previousWasMember &&
                       chunk.length >= MEMBER_STRUCT_TYPE_WORDS * 4 && Word(chunk.payload) <= CONTAINER_MAX_NAME &&
                       chunk.length - MEMBER_STRUCT_TYPE_WORDS * 4 == Word(chunk.payload) &&
                       Word(chunk.payload + 4) <= MAX_STRUCT_BYTES) {
                // Its member's, so it must follow the member at once.
            } else if (IsTag(chunk, TAG_IMAGE) && previousWasSymbol && chunk.length == IMAGE_WORDS * 4) {
                // Its symbol's, so it must follow the symbol at once.
            } else if (IsTag(chunk, TAG_PLANES) && previousWasSymbol && symbolList == LIST_SAMPLERS &&
                       chunk.length == PLANE_WORDS * 4) {
                // Its sampler's, so it must follow the symbol at once; the
                // symbol's type is checked when it is read.
            } else if (IsTag(chunk, TAG_INSTANCE) && previousWasSymbol && chunk.length >= INSTANCE_WORDS * 4 &&
                       Word(chunk.payload) != 0 && Word(chunk.payload) <= CONTAINER_MAX_NAME &&
                       chunk.length - INSTANCE_WORDS * 4 == Word(chunk.payload)) {
                // Its symbol's, so it must follow the symbol at once.
            } else if (IsTag(chunk, TAG_VALUE) && previousWasSymbol && chunk.length >= VALUE_WORDS * 4 &&
                       Word(chunk.payload + 4) <= MAX_VALUE_WORDS &&
                       chunk.length == (VALUE_WORDS + Word(chunk.payload + 4)) * 4) {
                // Its symbol's, so it must follow the symbol at once.
            } else if (IsTag(chunk, TAG_RANGES) && !memberCounts.empty() && relocationCount == 0 &&
                       !rangesSeen.back() && ValidRanges(chunk)) {
                // The last symbol's, after its other chunks.
                rangesSeen.back() = true;
            } else if (IsTag(chunk, TAG_ARRAY_LEVELS) && !levelsBefore && relocationCount == 0) {
                // Checked against the symbol or member that takes it.
                levels = chunk;
                levelsPending = true;
            } else if (IsTag(chunk, TAG_RELOCATION) && chunk.length == RELOCATION_WORDS * 4 && folding.empty()) {
                ++relocationCount;
            } else if (IsTag(chunk, TAG_FOLDING) && ValidFolding(chunk)) {
                folding.push_back(chunk);
            } else if (IsTag(chunk, TAG_PASS_THROUGH) && stage == CMPBE_V2_STAGE_TESS_CONTROL &&
                       passThrough.size() < MAX_PASS_THROUGH && ValidPassThrough(chunk)) {
                passThrough.push_back(chunk);
            } else if (IsTag(chunk, TAG_TESS_MODES) && chunk.length == TESS_MODE_WORDS * 4 && index == 3 &&
                       (stage == CMPBE_V2_STAGE_TESS_CONTROL || stage == CMPBE_V2_STAGE_TESS_EVAL) &&
                       versionChunk.payload != nullptr && tessChunk.payload == nullptr) {
                tessChunk = chunk;
            } else if (IsTag(chunk, TAG_VERTEX_EXECUTABLES) &&
                       (stage == CMPBE_V2_STAGE_VERTEX || stage == CMPBE_V2_STAGE_TESS_EVAL) &&
                       executablesChunk.payload == nullptr && chunk.length != 0 && chunk.length % 4 == 0 &&
                       chunk.length / 4 <= MAX_VERTEX_EXECUTABLES && index + 1 == chunkCount) {
                executablesChunk = chunk;
            } else if (IsTag(chunk, TAG_FILTERED) && stage == CMPBE_V2_STAGE_FRAGMENT &&
                       factsChunk.payload != nullptr && filteredChunk.payload == nullptr &&
                       chunk.length == FILTER_WORDS * 4 && index + 1 == chunkCount) {
                filteredChunk = chunk;
            } else if (IsTag(chunk, TAG_BLEND_JUMPS) && stage == CMPBE_V2_STAGE_FRAGMENT &&
                       factsChunk.payload != nullptr && blendJumpsChunk.payload == nullptr &&
                       filteredChunk.payload == nullptr && chunk.length == BLEND_JUMP_WORDS * 4 &&
                       ValidBlendJumps(chunk)) {
                blendJumpsChunk = chunk;
            } else if (IsTag(chunk, TAG_GEOMETRY) && stage == CMPBE_V2_STAGE_GEOMETRY &&
                       chunk.length == GEOMETRY_WORDS * 4 && geometryChunk.payload == nullptr) {
                geometryChunk = chunk;
            } else if (IsTag(chunk, TAG_GEOMETRY_EXTRA) && stage == CMPBE_V2_STAGE_GEOMETRY && previousWasGeometry &&
                       chunk.length == GEOMETRY_EXTRA_WORDS * 4 && Word(chunk.payload + 12) <= 0xFFFF &&
                       geometryExtraChunk.payload == nullptr) {
                geometryExtraChunk = chunk;
            } else if (IsTag(chunk, TAG_VERSION) && chunk.length == VERSION_WORDS * 4 && index == 2 &&
                       versionChunk.payload == nullptr) {
                versionChunk = chunk;
            } else if (IsTag(chunk, TAG_FACTS) &&
                       (chunk.length == FACT_WORDS * 4 ||
                        (chunk.length == (FACT_WORDS + 1) * 4 && stage == CMPBE_V2_STAGE_COMPUTE)) &&
                       index == 3 && versionChunk.payload != nullptr && factsChunk.payload == nullptr) {
                factsChunk = chunk;
            } else if (IsTag(chunk, TAG_BUILTIN_TARGETS) && stage == CMPBE_V2_STAGE_FRAGMENT && chunk.length == 4 &&
                       versionChunk.payload != nullptr && builtinTargetsChunk.payload == nullptr &&
                       Word(chunk.payload) != 0 && Word(chunk.payload) <= 0xFF) {
                builtinTargetsChunk = chunk;
            } else if (IsTag(chunk, TAG_BLEND_SUPPORT) && stage == CMPBE_V2_STAGE_FRAGMENT && chunk.length == 4 &&
                       versionChunk.payload != nullptr && blendSupportChunk.payload == nullptr &&
                       Word(chunk.payload) != 0 && (Word(chunk.payload) & ~BLEND_SUPPORT_BITS) == 0) {
                blendSupportChunk = chunk;
            } else {
                return Fail(report, user, READ_MALFORMED, "container chunk is not valid");
            }
        }
        if (cursor.Failed() || !cursor.AtEnd()) {
            return Fail(report, user, READ_MALFORMED, "container chunks do not fit its size");
        }
        if (!nested.empty()) {
            return Fail(report, user, READ_MALFORMED, "container structure member lacks its members");
        }
    }
    const uint32_t registerCount = Word(stageChunk.payload + 12);
    if (registerCount > 0x10000 || (stage == CONTAINER_STAGE_BLEND && registerCount > 0xFFFF)) {
        return Fail(report, user, READ_MALFORMED, "container register count is not valid");
    }
    const uint32_t workRegisters =
        stageChunk.length > STAGE_WORDS * 4 ? Word(stageChunk.payload + 4 * STAGE_WORDS) : 0;
    const bool hasWorkRegisters = workRegisters != 0;
    if (workRegisters > 0xFFFF || (hasWorkRegisters && stage == CONTAINER_STAGE_BLEND)) {
        return Fail(report, user, READ_MALFORMED, "container work-register figure is not valid");
    }
    if (stage == CONTAINER_STAGE_BLEND && (relocationCount != 0 || counts[LIST_UNIFORMS] + counts[LIST_INPUTS] +
                                                                        counts[LIST_OUTPUTS] + counts[LIST_IMAGES] +
                                                                        counts[LIST_SAMPLERS] +
                                                                        counts[LIST_STORAGE_BUFFERS] +
                                                                        counts[LIST_PURE_SAMPLERS] !=
                                                                    0)) {
        return Fail(report, user, READ_MALFORMED, "blend container has symbols");
    }

    TreeBuilder tree(allocate, user);
    cmpbe_chunk_DBS2* tree_root = tree.New<cmpbe_chunk_DBS2>();
    cmpbe_chunk_CMMN* common = nullptr;
    cmpbe_chunk_EBIN* ebin = nullptr;
    uint32_t* workgroup = nullptr;
    if (tree_root == nullptr) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container records cannot be allocated");
    }
    if (!MakeStage(tree, stage, *tree_root, common, ebin, workgroup)) {
        return Fail(report, user, stage > CMPBE_V2_STAGE_COMPUTE ? READ_MALFORMED : READ_OUT_OF_MEMORY,
                    "container stage records cannot be made");
    }
    if (workgroup != nullptr) {
        for (uint32_t i = 0; i < 3; ++i) {
            workgroup[i] = Word(stageChunk.payload + 4 * i);
        }
        if (factsChunk.payload != nullptr && Word(factsChunk.payload) == 0) {
            tree_root->compute->workgroup_size = nullptr;
        }
    }
    if (factsChunk.payload != nullptr || tessChunk.payload != nullptr) {
        const uint8_t* t = factsChunk.payload != nullptr ? factsChunk.payload + 16 : tessChunk.payload;
        cmpbe_chunk_MTSE* modes = tree_root->tess_eval != nullptr      ? &tree_root->tess_eval->modes
                                  : tree_root->tess_control != nullptr ? tree_root->tess_control->modes
                                                                       : nullptr;
        if (modes != nullptr) {
            modes->primitive_mode = Word(t);
            modes->spacing = Word(t + 4);
            modes->vertex_order = Word(t + 8);
            modes->point_mode = Word(t + 12) != 0 ? 1 : 0;
        }
        if (tree_root->tess_control != nullptr) {
            tree_root->tess_control->program_word = Word(t + 16);
        }
    }
    if (factsChunk.payload != nullptr) {
        const uint8_t* f = factsChunk.payload;
        if (tree_root->compute != nullptr && factsChunk.length == (FACT_WORDS + 1) * 4) {
            tree_root->compute->wls_size = Word(f + 4 * FACT_WORDS);
        }
    }
    // Containers from before the version chunk read as version 1 of the
    // default language.
    for (uint32_t i = 0; i < CMPBE_VERSION_WORD_COUNT; ++i) {
        tree_root->version[i] = versionChunk.payload != nullptr ? Word(versionChunk.payload + 4 * i)
                                                                : DEFAULT_VERSION_WORDS[i];
    }
    if (common != nullptr) {
        common->language = versionChunk.payload != nullptr ? Word(versionChunk.payload + 16) : DEFAULT_LANGUAGE;
    }
    ebin->register_count = registerCount;
    ebin->flags = Word(stageChunk.payload + 16);
    ebin->tls_size =
        stageChunk.length > (STAGE_WORDS + 1) * 4 ? Word(stageChunk.payload + (STAGE_WORDS + 1) * 4) : 0;
    if (stage == CONTAINER_STAGE_BLEND) {
        // A blend shader's register figure is read from its total size.
        ebin->total_size = static_cast<uint16_t>(registerCount);
    } else if (hasWorkRegisters) {
        ebin->total_size = static_cast<uint16_t>(workRegisters);
    } else {
        // The driver reads a stage's register budget (and for a fragment
        // stage whether it has a program at all) from the total size, so
        // an image without its own figure is sized by what it lists.
        ebin->total_size = static_cast<uint16_t>(WorkRegisterFigure(counts[LIST_INPUTS] + counts[LIST_OUTPUTS]));
    }
    ebin->variant = CMPBE_FSHA_VARIANT_PLAIN;
    ebin->output_size = 0xFFFFFFFFu;
    ebin->code_size = codeChunk.length;
    if (codeChunk.length != 0) {
        auto* code = tree.New<uint8_t>(codeChunk.length);
        if (code == nullptr) {
            return Fail(report, user, READ_OUT_OF_MEMORY, "container code cannot be allocated");
        }
        memcpy(code, codeChunk.payload, codeChunk.length);
        ebin->code = code;
    }
    if (common != nullptr) {
        for (uint32_t list = 0; list < LIST_COUNT; ++list) {
            cmpbe_chunk_SSYM* ssym = ListOf(*common, list);
            if (counts[list] != 0 && (ssym->symbols = tree.New<cmpbe_chunk_SYMB>(counts[list])) == nullptr) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container symbols cannot be allocated");
            }
        }
    }
    if (relocationCount != 0 && (ebin->relocs = tree.New<cmpbe_chunk_RLOC>(relocationCount)) == nullptr) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container relocations cannot be allocated");
    }
    // The GLES driver reads its relocations 16 bytes apart: a GLES stage
    // carries that array too, beside the one libkrel reads.
    if (relocationCount != 0 && factsChunk.payload != nullptr &&
        (ebin->gles_relocs = tree.New<cmpbe_chunk_GLES_RLOC>(relocationCount)) == nullptr) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container relocations cannot be allocated");
    }

    // Second pass: the records.
    ChunkCursor cursor(data, size, chunkCount);
    Chunk chunk;
    uint32_t symbolOrder = 0;
    // The member records of the last symbol, a block's or a structure's.
    cmpbe_chunk_member* members = nullptr;
    uint32_t* memberFill = nullptr;
    bool structMembers = false;
    // The structure is a sampler one: its members are samplers or
    // structures of them, never values.
    bool samplerMembers = false;
    // A structure whose type chunk has not come yet.
    const cmpbe_chunk_members* untyped = nullptr;
    cmpbe_chunk_SYMB* lastSymbol = nullptr;
    // The member a member matrix chunk describes: the one just read.
    cmpbe_chunk_member* lastMember = nullptr;
    // The structure members whose members are being read, the innermost
    // last, and one whose type chunk has not come yet.
    struct Nested {
        cmpbe_chunk_member* members;
        uint32_t* fill;
        uint32_t left;
    };
    std::vector<Nested> nested;
    cmpbe_chunk_members* untypedMember = nullptr;
    // The array levels (checked above) of the symbol or member that comes
    // next.
    const uint8_t* levels = nullptr;
    while (cursor.Next(chunk)) {
        cmpbe_chunk_member* const memberBefore = lastMember;
        lastMember = nullptr;
        const uint8_t* const levelsBefore = levels;
        levels = nullptr;
        if (IsTag(chunk, TAG_ARRAY_LEVELS)) {
            levels = chunk.payload;
            continue;
        }
        if (IsTag(chunk, TAG_SYMBOL) && untyped != nullptr) {
            return Fail(report, user, READ_MALFORMED, "container structure has no type name");
        }
        if (untypedMember != nullptr && !IsTag(chunk, TAG_STRUCT_TYPE)) {
            return Fail(report, user, READ_MALFORMED, "container structure member has no type name");
        }
        if (IsTag(chunk, TAG_SYMBOL)) {
            cmpbe_chunk_SSYM* ssym = ListOf(*common, Word(chunk.payload));
            cmpbe_chunk_SYMB& symbol = ssym->symbols[ssym->count];
            if (!FillSymbol(tree, chunk, symbol)) {
                return Fail(report, user, READ_MALFORMED, "container symbol is not valid");
            }
            if (levelsBefore != nullptr && !WrapLevels(tree, symbol.type, levelsBefore)) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container symbol cannot be allocated");
            }
            lastSymbol = &symbol;
            ++ssym->count;
            members = nullptr;
            memberFill = nullptr;
            const uint32_t memberCount = memberCounts[symbolOrder++];
            cmpbe_chunk_type* element = Innermost(symbol.type);
            const uint32_t kind = element->scalar != nullptr ? element->scalar->base_kind : 0;
            // A GLES structure is the kind with member records (the same
            // number is an image kind of a Vulkan stage, which has none).
            structMembers = kind == BASE_KIND_STRUCT && memberCount != 0;
            samplerMembers = structMembers && Word(chunk.payload) == LIST_SAMPLERS;
            if (memberCount != 0) {
                if (kind != BASE_KIND_BLOCK && kind != BASE_KIND_STRUCT) {
                    return Fail(report, user, READ_MALFORMED, "container members follow a symbol that is no block");
                }
                members = tree.New<cmpbe_chunk_member>(memberCount);
                if (members == nullptr) {
                    return Fail(report, user, READ_OUT_OF_MEMORY, "container members cannot be allocated");
                }
                if (structMembers) {
                    const uint32_t bytes = Word(chunk.payload + 48);
                    if (bytes > MAX_STRUCT_BYTES) {
                        return Fail(report, user, READ_MALFORMED, "container structure size is not valid");
                    }
                    auto* record = tree.New<cmpbe_chunk_members>();
                    if (record == nullptr) {
                        return Fail(report, user, READ_OUT_OF_MEMORY, "container members cannot be allocated");
                    }
                    record->byte_size = bytes;
                    record->members = members;
                    untyped = record;
                    element->members = record;
                    memberFill = &record->member_count;
                } else {
                    auto* record = tree.New<cmpbe_chunk_interface_members>();
                    if (record == nullptr) {
                        return Fail(report, user, READ_OUT_OF_MEMORY, "container members cannot be allocated");
                    }
                    record->members = members;
                    element->interface_members = record;
                    memberFill = &record->member_count;
                }
            }
        } else if (IsTag(chunk, TAG_ARRAY_STRIDE)) {
            if (memberBefore == nullptr || !FillMemberArrayStride(chunk, *memberBefore)) {
                return Fail(report, user, READ_MALFORMED, "container member array stride is not valid");
            }
        } else if (IsTag(chunk, TAG_MATRIX) && chunk.length == MEMBER_MATRIX_WORDS * 4) {
            if (memberBefore == nullptr || !FillMemberMatrix(tree, chunk, *memberBefore)) {
                return Fail(report, user, READ_MALFORMED, "container member matrix is not valid");
            }
        } else if (IsTag(chunk, TAG_MATRIX)) {
            if (!FillMatrix(tree, chunk, *lastSymbol)) {
                return Fail(report, user, READ_MALFORMED, "container matrix is not valid");
            }
        } else if (IsTag(chunk, TAG_STRUCT_TYPE) && untypedMember != nullptr) {
            const uint32_t length = Word(chunk.payload);
            char* name = tree.New<char>(length + 1);
            if (name == nullptr) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container member cannot be allocated");
            }
            memcpy(name, chunk.payload + MEMBER_STRUCT_TYPE_WORDS * 4, length);
            untypedMember->type_name = name;
            untypedMember->type_name_length = length;
            untypedMember->byte_size = Word(chunk.payload + 4);
            untypedMember = nullptr;
        } else if (IsTag(chunk, TAG_STRUCT_TYPE) && chunk.length >= MEMBER_STRUCT_TYPE_WORDS * 4 &&
                   memberBefore != nullptr) {
            // A member's form after a member that is no structure.
            return Fail(report, user, READ_MALFORMED, "container structure type is not valid");
        } else if (IsTag(chunk, TAG_STRUCT_TYPE)) {
            if (!FillStructType(tree, chunk, *lastSymbol)) {
                return Fail(report, user, READ_MALFORMED, "container structure type is not valid");
            }
            untyped = nullptr;
        } else if (IsTag(chunk, TAG_INSTANCE)) {
            if (!FillInstance(tree, chunk, *lastSymbol)) {
                return Fail(report, user, READ_MALFORMED, "container block instance is not valid");
            }
        } else if (IsTag(chunk, TAG_PLANES)) {
            cmpbe_chunk_type* owner = PlanesOwner(*lastSymbol);
            if (owner == nullptr) {
                return Fail(report, user, READ_MALFORMED, "container sampler planes are not valid");
            }
            if (!FillPlanes(tree, chunk, *owner)) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container sampler planes cannot be allocated");
            }
        } else if (IsTag(chunk, TAG_IMAGE)) {
            if (!FillImage(chunk, *lastSymbol)) {
                return Fail(report, user, READ_MALFORMED, "container image is not valid");
            }
        } else if (IsTag(chunk, TAG_RANGES)) {
            if (!FillRanges(tree, chunk, *lastSymbol)) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container symbol ranges cannot be allocated");
            }
        } else if (IsTag(chunk, TAG_VALUE)) {
            if (!FillValue(tree, chunk, *lastSymbol)) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container symbol value cannot be allocated");
            }
        } else if (IsTag(chunk, TAG_MEMBER)) {
            const uint8_t* w = chunk.payload;
            const uint32_t memberKind = Word(w + 16);
            const bool structure = memberKind == BASE_KIND_STRUCT && Word(w + 20) != 0;
            // A structure's members are values of the basic classes or
            // structures (a sampler structure's, samplers or structures);
            // a block's may be structures too.
            const bool leaf = samplerMembers ? memberKind == GLES_KIND_SAMPLER && Word(w + 20) == 1
                                             : memberKind >= 1 && memberKind <= 4;
            if ((structMembers || !nested.empty()) && !leaf && !structure) {
                return Fail(report, user, READ_MALFORMED, "container structure member is not valid");
            }
            // Only a block's own members are declared with a location, and
            // one so flagged names it.
            const uint32_t location = Word(w + 8);
            const bool located = (Word(w + 4) & GLES_SYMBOL_LOCATION) != 0;
            if (location > CMPBE_SYMB_IO_LOCATION_NONE ||
                (located && (location == CMPBE_SYMB_IO_LOCATION_NONE || structMembers || !nested.empty()))) {
                return Fail(report, user, READ_MALFORMED, "container member location is not valid");
            }
            cmpbe_chunk_member* m_at = nullptr;
            if (nested.empty()) {
                m_at = &members[(*memberFill)++];
            } else {
                Nested& parent = nested.back();
                m_at = &parent.members[(*parent.fill)++];
                --parent.left;
            }
            while (!nested.empty() && nested.back().left == 0) {
                nested.pop_back();
            }
            cmpbe_chunk_member& m = *m_at;
            lastMember = &m;
            m.offset = Word(w);
            m.active = Word(w + 4);
            m.io_location = static_cast<uint16_t>(location);
            m.semantics = Word(w + 12);
            const uint32_t nameLength = Word(w + 32);
            if (nameLength != 0) {
                char* name = tree.New<char>(nameLength + 1);
                if (name == nullptr) {
                    return Fail(report, user, READ_OUT_OF_MEMORY, "container member cannot be allocated");
                }
                memcpy(name, w + MEMBER_WORDS * 4, nameLength);
                m.name = name;
                m.name_length = nameLength;
            }
            cmpbe_chunk_scalar* scalar = tree.New<cmpbe_chunk_scalar>();
            if (scalar == nullptr) {
                return Fail(report, user, READ_OUT_OF_MEMORY, "container member cannot be allocated");
            }
            scalar->base_kind = memberKind;
            scalar->component_count = static_cast<uint8_t>(structure ? 1 : Word(w + 20));
            scalar->tag = PrecisionTag(m.active);
            scalar->aux_qualifier = Word(w + 24);
            cmpbe_chunk_type* element = &m.type;
            const uint32_t arrayLength = Word(w + 28);
            if (arrayLength != 0) {
                m.type.array = tree.New<cmpbe_chunk_array>();
                element = tree.New<cmpbe_chunk_type>();
                if (m.type.array == nullptr || element == nullptr) {
                    return Fail(report, user, READ_OUT_OF_MEMORY, "container member cannot be allocated");
                }
                // An array of no declared size has length 0 in the tree; of
                // an array of arrays only the outermost level has none.
                const bool unsized = (m.active & GLES_MEMBER_UNSIZED) != 0;
                m.type.array->length = unsized && levelsBefore == nullptr ? 0 : arrayLength;
                m.type.array->element = element;
                if (levelsBefore != nullptr && !WrapLevels(tree, m.type, levelsBefore)) {
                    return Fail(report, user, READ_OUT_OF_MEMORY, "container member cannot be allocated");
                }
            }
            m.active &= ~GLES_MEMBER_UNSIZED;
            element->scalar = scalar;
            if (structure) {
                const uint32_t count = Word(w + 20);
                auto* record = tree.New<cmpbe_chunk_members>();
                cmpbe_chunk_member* inner = tree.New<cmpbe_chunk_member>(count);
                if (record == nullptr || inner == nullptr) {
                    return Fail(report, user, READ_OUT_OF_MEMORY, "container members cannot be allocated");
                }
                record->members = inner;
                element->members = record;
                untypedMember = record;
                nested.push_back({inner, &record->member_count, count});
            }
        } else if (IsTag(chunk, TAG_RELOCATION)) {
            cmpbe_chunk_RLOC& r = ebin->relocs[ebin->reloc_count];
            r.symbol_index = Word(chunk.payload);
            r.source_offset = Word(chunk.payload + 4);
            r.rmu_offset = Word(chunk.payload + 8);
            r.size = Word(chunk.payload + 12);
            if (r.symbol_index >= counts[LIST_UNIFORMS] || r.size > MAX_RELOCATION_RUN ||
                uint64_t(r.rmu_offset) + r.size > uint64_t(registerCount) * 4) {
                return Fail(report, user, READ_MALFORMED, "container relocation is not valid");
            }
            if (ebin->gles_relocs != nullptr) {
                ebin->gles_relocs[ebin->reloc_count] = {r.symbol_index, r.source_offset, r.rmu_offset, r.size};
            }
            ++ebin->reloc_count;
        }
    }
    if (untyped != nullptr || untypedMember != nullptr) {
        return Fail(report, user, READ_MALFORMED, "container structure has no type name");
    }
    if (common != nullptr && !CaptureSlotsFit(common->uniforms, registerCount)) {
        return Fail(report, user, READ_MALFORMED, "container capture slot lies past the register table");
    }
    if (!folding.empty() && !MakeFolding(tree, folding, *ebin)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container folding programs cannot be made");
    }
    // Before the executables are copied, so that each carries the list.
    if (!passThrough.empty() && !MakePassThrough(tree, passThrough, *ebin)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container pass-through records cannot be made");
    }
    if (executablesChunk.payload != nullptr && !MakeVertexExecutables(tree, executablesChunk, *common)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container vertex executables cannot be made");
    }
    if (geometryChunk.payload != nullptr && !MakeGeometryRecord(tree, geometryChunk, *tree_root->geometry)) {
        return Fail(report, user, READ_MALFORMED, "container geometry record cannot be made");
    }
    if (geometryExtraChunk.payload != nullptr) {
        auto* extra = tree.New<cmpbe_chunk_GEXT>();
        if (extra == nullptr) {
            return Fail(report, user, READ_OUT_OF_MEMORY, "container geometry extra record cannot be made");
        }
        for (uint32_t i = 0; i < 3; ++i) {
            extra->words[i] = Word(geometryExtraChunk.payload + 4 * i);
        }
        extra->half = static_cast<uint16_t>(Word(geometryExtraChunk.payload + 12));
        tree_root->geometry->extra = extra;
    }
    // GLES compiles carry GLSL ES source as their code, Vulkan ones SPIR-V.
    const bool gles = factsChunk.payload != nullptr ||
                      codeChunk.length < sizeof(uint32_t) || Word(codeChunk.payload) != SPIRV_MAGIC;
    if (tree_root->vertex != nullptr && !MakeVertexExports(tree, *common, gles)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container vertex exports cannot be made");
    }
    if (tree_root->vertex != nullptr && gles) {
        KeepBinningToPositions(*common);
    }
    if (tree_root->vertex != nullptr && gles && !MakeGlesVertexInputItems(tree, *common)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container vertex input items cannot be made");
    }
    const uint32_t builtinTargets = builtinTargetsChunk.payload != nullptr ? Word(builtinTargetsChunk.payload) : 0;
    const uint32_t blendSupport = blendSupportChunk.payload != nullptr ? Word(blendSupportChunk.payload) : 0;
    if (tree_root->fragment != nullptr &&
        !MakeFragmentRecords(tree, *tree_root->fragment, *ebin, gles, builtinTargets, blendSupport)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container fragment records cannot be made");
    }
    // After the fragment records, so that the filtered executable carries
    // them too.
    if (filteredChunk.payload != nullptr && !MakeFilteredExecutable(tree, filteredChunk, *common)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container filtered executable cannot be made");
    }
    // The slots are for targets the code writes, whose mask the fragment
    // records just put into the header.
    if (blendJumpsChunk.payload != nullptr &&
        (Word(blendJumpsChunk.payload + 8) & ~(ebin->header & BLEND_JUMP_TARGETS)) != 0) {
        return Fail(report, user, READ_MALFORMED, "container jump slot for a target the code does not write");
    }
    if (blendJumpsChunk.payload != nullptr && !MakeBlendJumpExecutables(tree, blendJumpsChunk, *common)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container blend-jump executables cannot be made");
    }
    if (factsChunk.payload != nullptr && common != nullptr && !MakeBufferSizes(tree, *common)) {
        return Fail(report, user, READ_OUT_OF_MEMORY, "container buffer sizes cannot be made");
    }
    *root = tree_root;
    return READ_OK;
}

}  // namespace Compiler
