// The library's exported functions.  A compile validates each stage's
// SPIR-V (GLSL goes through glslang first), reads its interface and returns
// one container per stage; the chunk reader turns a container back into
// the records the drivers read.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/container.h"
#include "platform/compiler/spirv_reflect.h"
#include "platform/compiler/test_hooks.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/sha1.h"

namespace {

using namespace Compiler;

constexpr uint32_t SHA1_KEY_SIZE = 20;
// Option ids are word indices into the options object.
constexpr uint32_t OPTION_COUNT = sizeof(cmpbe_v2_options) / sizeof(uint32_t);
// Results of the compile calls.
constexpr int COMPILE_OK = 0;
constexpr int COMPILE_FAILED = 1;
// The largest source a compile takes.
constexpr uint64_t MAX_SOURCE_SIZE = 0x8000000;

uint32_t MemoryLocation(const void* user, uint32_t set, uint32_t binding)
{
    const auto* layouts = static_cast<const cmpbe_v2_set_layout_info*>(user);
    if (layouts == nullptr || set >= CMPBE_V2_SET_LAYOUT_COUNT) {
        return binding;
    }
    const cmpbe_v2_set_layout_info& layout = layouts[set];
    if (layout.memory_locations == nullptr || binding >= layout.binding_count) {
        return binding;
    }
    return layout.memory_locations[binding];
}

// Register table: each push-constant block is copied whole to the start,
// then each uniform buffer bound by set and binding, whole, at the next
// 16-byte boundary, in the order of the uniform list.  A buffer that would
// take the table past MAX_REGISTERS (the count a draw's merged table field
// can name) or whose size is not known (an array of buffers, a runtime
// size) is left out: the code reads it from memory.
constexpr uint32_t MAX_REGISTERS = 1024;
constexpr uint32_t BUFFER_ALIGNMENT = 16;

bool IsPushConstants(const Symbol& s)
{
    return (s.location >> 28) == URT_PUSH_CONSTANTS && (s.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) == 0;
}

bool IsBoundUniformBuffer(const Symbol& s)
{
    return (s.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0 && s.arrayLength == 0;
}

// A stage that captures its outputs reads, from the table the draw fills,
// each written buffer's 64-bit address and its stride, and one vertex
// capacity.  The slots follow the uniforms; the built-ins that name them
// carry each slot's byte offset as their decoration, and a buffer's carries
// its stride in bytes as its initial value.  A vertex stage captures in a
// binning executable of its own and an evaluation stage in an evaluation
// executable of its own; a geometry stage captures in the binning program
// that reads its emitted vertices, whose table the reader gives the slots.
constexpr uint32_t XFB_ADDRESS_BYTES = 8;
// Kinds are named by the SPIR-V type instruction, as the front end does.
constexpr uint32_t BASE_KIND_UINT = 21;

Symbol XfbBuiltin(uint32_t semantics, std::string name, uint32_t slot)
{
    Symbol symbol;
    symbol.list = LIST_UNIFORMS;
    symbol.flags = SYMBOL_FLAG_ACTIVE;
    symbol.semantics = semantics;
    symbol.baseKind = BASE_KIND_UINT;
    symbol.componentCount = 1;
    symbol.name = std::move(name);
    symbol.carriesValue = true;
    symbol.decorationValue = slot;
    return symbol;
}

uint32_t LayOutXfbSlots(ContainerStage& stage, uint32_t rmuOffset)
{
    const Reflection& reflection = stage.reflection;
    if (reflection.xfbBufferMask == 0) {
        return rmuOffset;
    }
    uint32_t at = Utils::Pow2U32RoundUp(rmuOffset, XFB_ADDRESS_BYTES);
    std::vector<Symbol> builtins;
    for (uint32_t b = 0; b < MAX_XFB_BUFFERS; ++b) {
        if ((reflection.xfbBufferMask & (1U << b)) == 0) {
            continue;
        }
        const std::string digit(1, static_cast<char>('0' + b));
        Symbol buffer = XfbBuiltin(CMPBE_SEMANTICS_XFB_BUFFER, "gl_orvanta_xfb_buffer" + digit, at);
        buffer.initialValue = {reflection.xfbStrides[b]};
        builtins.push_back(std::move(buffer));
        builtins.push_back(XfbBuiltin(CMPBE_SEMANTICS_XFB_BUFFER, "gl_orvanta_xfb_stride" + digit, at + XFB_ADDRESS_BYTES));
        at += 2 * XFB_ADDRESS_BYTES;
    }
    builtins.push_back(XfbBuiltin(CMPBE_SEMANTICS_XFB_CAPACITY, "gl_orvanta_xfb_vertex_capacity", at));
    at += 4;
    // Appended after every other uniform, so that no relocation's symbol
    // index moves.
    stage.reflection.symbols.insert(stage.reflection.symbols.end(), builtins.begin(), builtins.end());
    if (reflection.stage == CMPBE_V2_STAGE_VERTEX) {
        stage.vertexExecutables.push_back(VERTEX_EXECUTABLE_BINNING_XFB);
    } else if (reflection.stage == CMPBE_V2_STAGE_TESS_EVAL) {
        stage.vertexExecutables.push_back(TESS_EVAL_EXECUTABLE_XFB);
    }
    return at;
}

void LayOutRegisters(ContainerStage& stage)
{
    uint32_t rmuOffset = 0;
    const auto place = [&stage, &rmuOffset](bool (*wanted)(const Symbol&), uint32_t alignment) {
        uint32_t uniformIndex = 0;
        for (const Symbol& s : stage.reflection.symbols) {
            if (s.list != LIST_UNIFORMS) {
                continue;
            }
            const uint32_t at = Utils::Pow2U32RoundUp(rmuOffset, alignment);
            if (wanted(s) && s.byteSize != 0 && s.byteSize <= MAX_REGISTERS * 4 &&
                at + Utils::Pow2U32RoundUp(s.byteSize, 4) <= MAX_REGISTERS * 4) {
                stage.relocations.push_back({uniformIndex, 0, at, s.byteSize});
                rmuOffset = at + Utils::Pow2U32RoundUp(s.byteSize, 4);
            }
            ++uniformIndex;
        }
    };
    place(IsPushConstants, 4);
    place(IsBoundUniformBuffer, BUFFER_ALIGNMENT);
    rmuOffset = LayOutXfbSlots(stage, rmuOffset);
    stage.registerCount = rmuOffset / 4;
}

// A GLES stage copies each default-block uniform it reads from the
// program's storage block 0 into its constant area at the same offset, so
// the folding results behind the last uniform stay where they are.  An
// application's uniform that does not fit the area whole (more vectors
// than the stage offers, which the link only warns about, or a layout
// that gives every column a vector where the GL's packing shares them)
// gets no copy: the code reads it from the block in memory, where the
// driver keeps every uniform's value anyway.  The driver's own built-ins
// (the counter buffers' addresses, the blend shaders' jump distances) have
// no other way into the code, so they never go without: one that the
// application's uniforms push past the area takes the area's tail, which
// then holds no application uniform.  Only built-ins that outgrow the
// whole area leave a stage that does not compile.
bool LayOutGlesRelocations(ContainerStage& stage, std::string& message)
{
    constexpr char DRIVER_PREFIX[] = "gl_orvanta";
    constexpr uint64_t AREA = uint64_t(MAX_REGISTERS) * 4;
    struct Placed {
        uint32_t index;
        uint64_t offset;
        uint64_t bytes;
        bool driver;
        const std::string* name;
    };
    std::vector<Placed> uniforms;
    uint32_t uniformIndex = 0;
    for (const Symbol& s : stage.reflection.symbols) {
        if (s.list != LIST_UNIFORMS) {
            continue;
        }
        const uint32_t index = uniformIndex++;
        if (s.baseKind == GLES_KIND_BLOCK || (s.location >> GLES_BLOCK_SHIFT) != 0) {
            continue;
        }
        const uint64_t each =
            s.baseKind == GLES_KIND_STRUCT ? s.byteSize : GLES_SLOT_BYTES * (s.columns != 0 ? s.columns : 1);
        uniforms.push_back({index, uint64_t(s.location & GLES_OFFSET_MASK), each * ElementCount(s),
                            s.name.compare(0, sizeof(DRIVER_PREFIX) - 1, DRIVER_PREFIX) == 0, &s.name});
    }
    // The tail the displaced built-ins take: a built-in past it is
    // displaced too, until none is.
    uint64_t tail = AREA;
    std::vector<bool> displaced(uniforms.size(), false);
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t k = 0; k < uniforms.size(); ++k) {
            const Placed& u = uniforms[k];
            if (u.driver && !displaced[k] && u.offset + u.bytes > tail) {
                displaced[k] = true;
                const uint64_t room = (u.bytes + GLES_SLOT_BYTES - 1) / GLES_SLOT_BYTES * GLES_SLOT_BYTES;
                if (room > tail) {
                    message = "ERROR: too many uniforms: no room is left for " + *u.name + "\n";
                    return false;
                }
                tail -= room;
                grew = true;
            }
        }
    }
    uint64_t end = 0;
    uint64_t next = tail;
    for (size_t k = 0; k < uniforms.size(); ++k) {
        const Placed& u = uniforms[k];
        uint64_t at = u.offset;
        if (displaced[k]) {
            at = next;
            next += (u.bytes + GLES_SLOT_BYTES - 1) / GLES_SLOT_BYTES * GLES_SLOT_BYTES;
        } else if (u.offset + u.bytes > tail) {
            continue;
        }
        stage.relocations.push_back({u.index, 0, static_cast<uint32_t>(at), static_cast<uint32_t>(u.bytes)});
        end = std::max(end, at + u.bytes);
    }
    stage.registerCount = static_cast<uint32_t>(end / 4);
    return true;
}

// The executable flags a fragment stage's code earns: pixel kill when it
// can discard, the shader's own depth when it writes one, and a tile load
// when the context hands it blend states to fold in, whose blending reads
// the destination from the tile.
void DescribeFragment(ContainerStage& stage, const cmpbe_v2_compile_context* context)
{
    if (stage.reflection.stage != CMPBE_V2_STAGE_FRAGMENT) {
        return;
    }
    if (stage.reflection.discards) {
        stage.flags |= FRAGMENT_FLAG_PIXEL_KILL;
    }
    for (const Symbol& s : stage.reflection.symbols) {
        if (s.list == LIST_OUTPUTS && s.semantics == CMPBE_SEMANTICS_DEPTH_OUTPUT) {
            stage.flags |= FRAGMENT_FLAG_WRITES_DEPTH;
        }
    }
    for (uint32_t i = 0; context != nullptr && i < CMPBE_V2_RENDER_TARGET_COUNT; ++i) {
        if (context->blend_flags[i] != 0 && context->blend_states[i] != nullptr) {
            stage.flags |= FRAGMENT_FLAG_LOAD_TILE;
        }
    }
}

// A GLES fragment stage's executable says so when the shader supplies the
// depth, as a Vulkan one does: the link lists gl_FragDepth from it; and
// when it reads its targets' colour, as a Vulkan one that reads the tile.  A
// lone colour output declared without a location writes location 0, as
// GLSL ES gives it; without one it would write no render target and its
// draws nothing.  It stays an output without an explicit location.
void DescribeGlesFragment(ContainerStage& stage)
{
    if (stage.reflection.stage != CMPBE_V2_STAGE_FRAGMENT) {
        return;
    }
    if (stage.facts.writesDepth) {
        stage.flags |= FRAGMENT_FLAG_WRITES_DEPTH;
    }
    if (stage.facts.loadsTile) {
        stage.flags |= FRAGMENT_FLAG_LOAD_TILE;
    }
    Symbol* lone = nullptr;
    uint32_t outputs = 0;
    for (Symbol& s : stage.reflection.symbols) {
        if (s.list == LIST_OUTPUTS && s.name.compare(0, 3, "gl_") != 0) {
            ++outputs;
            lone = &s;
        }
    }
    if (outputs == 1 && (lone->flags & GLES_SYMBOL_LOCATION) == 0) {
        lone->location = 0;
        lone->ioLocation = 0;
    }
}

// One stage's container, or false.
// A GLES shader compiled on its own: the GLSL ES front end checks it and
// its message is the shader's info log.  There is no GLSL ES 1.00/3.00 path
// to SPIR-V, so the container carries the checked source as its code and
// no interface records.
// The attribute locations a dictionary names, given to the inputs it names.
void BindAttributes(std::vector<Symbol>& symbols, const cmpbe_strdict* attributes)
{
    for (Symbol& s : symbols) {
        uint64_t location = 0;
        if (s.list == LIST_INPUTS && cmpbe_strdict_lookup_key(attributes, s.name.c_str(), &location) == 0) {
            s.flags |= GLES_SYMBOL_LOCATION;
            s.ioLocation = static_cast<uint32_t>(location);
            s.location = static_cast<uint32_t>(location);
        }
    }
}

// The attribute locations of a vertex stage in a link: an explicit layout
// location stays, a name the dictionary binds takes its binding (without
// becoming an explicit location: under GLSL ES 1.00 two names may share
// one), and the rest take the lowest free run of locations in declaration
// order.
void PlaceGlesAttributes(std::vector<Symbol>& symbols, const cmpbe_strdict* attributes)
{
    constexpr uint32_t LOCATIONS = 64;
    bool taken[LOCATIONS] = {};
    const auto slots = [](const Symbol& s) {
        return (s.arrayLength != 0 ? s.arrayLength : 1) * (s.columns != 0 ? s.columns : 1);
    };
    const auto take = [&taken](uint32_t first, uint32_t count) {
        for (uint32_t k = 0; k < count && first + k < LOCATIONS; ++k) {
            taken[first + k] = true;
        }
    };
    std::vector<Symbol*> automatic;
    for (Symbol& s : symbols) {
        if (s.list != LIST_INPUTS || s.name.compare(0, 3, "gl_") == 0) {
            continue;
        }
        uint64_t location = 0;
        if ((s.flags & GLES_SYMBOL_LOCATION) != 0) {
            take(s.location, slots(s));
        } else if (attributes != nullptr && cmpbe_strdict_lookup_key(attributes, s.name.c_str(), &location) == 0 &&
                   location < LOCATIONS) {
            s.ioLocation = static_cast<uint32_t>(location);
            s.location = static_cast<uint32_t>(location);
            take(s.location, slots(s));
        } else {
            automatic.push_back(&s);
        }
    }
    for (Symbol* s : automatic) {
        const uint32_t n = slots(*s);
        uint32_t first = 0;
        while (first + n <= LOCATIONS) {
            uint32_t run = 0;
            while (run < n && !taken[first + run]) {
                ++run;
            }
            if (run == n) {
                break;
            }
            ++first;
        }
        // No room: the location stays past the last one and the driver's
        // limit check reports it.
        s->location = first + n <= LOCATIONS ? first : LOCATIONS;
        s->ioLocation = s->location;
        take(s->location, n);
    }
}

uint32_t WorkRegisters(const Reflection& reflection)
{
    uint32_t listed = 0;
    for (const Symbol& s : reflection.symbols) {
        if (s.list == LIST_INPUTS || s.list == LIST_OUTPUTS) {
            ++listed;
        }
    }
    return WorkRegisterFigure(listed);
}

// The source strings a GLES stage record describes (none for a source of
// one string); false when the description cannot be that of the source.
bool SourceStrings(const cmpbe_v2_shader_info* info, size_t length, std::vector<size_t>& strings)
{
    strings.clear();
    if (info == nullptr || info->gles_string_count <= 1) {
        return true;
    }
    if (info->gles_string_lengths == nullptr || info->gles_string_count > MAX_SOURCE_SIZE) {
        return false;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < info->gles_string_count; ++i) {
        total += info->gles_string_lengths[i];
        strings.push_back(info->gles_string_lengths[i]);
    }
    return total == length;
}

constexpr char STRINGS_DO_NOT_FIT[] = "ERROR: the source strings do not fit the source\n";

// The GL context's offer of shading-language extensions, from the options
// the request carries.
GlesExtensionOffer OfferOf(const cmpbe_v2_shader_info* info)
{
    if (info == nullptr || info->options == nullptr) {
        return {};
    }
    const auto* options = static_cast<const cmpbe_v2_options*>(info->options);
    uint32_t words[2] = {};
    memcpy(&words[0], options->bytes + CMPBE_OPTION_GLES_EXTENSIONS_LOW * sizeof(uint32_t), sizeof(uint32_t));
    memcpy(&words[1], options->bytes + CMPBE_OPTION_GLES_EXTENSIONS_HIGH * sizeof(uint32_t), sizeof(uint32_t));
    return GlesExtensionOfferOf(words[0], words[1]);
}

bool CompileGlesStage(const void* source, uint64_t size, const cmpbe_v2_shader_info* info, uint32_t stage,
                      const cmpbe_strdict* attributes, bool loadedAlone, std::vector<uint8_t>& out,
                      std::string& message)
{
    if (source == nullptr || size == 0 || size > MAX_SOURCE_SIZE) {
        message = "ERROR: empty source\n";
        return false;
    }
    const auto* text = static_cast<const char*>(source);
    // The source size counts the terminating NUL.
    const size_t length = strnlen(text, size);
    std::vector<size_t> strings;
    if (!SourceStrings(info, length, strings)) {
        message = STRINGS_DO_NOT_FIT;
        return false;
    }
    // The image of a single compile carries the stage's symbols too: a
    // stage loaded without a link (the fixed-function stages) reads its
    // inputs and outputs from it.
    ContainerStage compiled;
    if (!CheckGlslEsStage(text, length, stage, false, message, compiled.facts, &strings, OfferOf(info))) {
        return false;
    }
    compiled.reflection.stage = stage;
    compiled.language = compiled.facts.language;
    compiled.reflection.privateBytes = compiled.facts.privateBytes;
    compiled.reflection.symbols = std::move(compiled.facts.symbols);
    if (attributes != nullptr) {
        BindAttributes(compiled.reflection.symbols, attributes);
    }
    // A fixed-function vertex stage is installed from this image without a
    // link, so it carries the rendering and binning executables a link's
    // vertex stage gets.
    if (loadedAlone && stage == CMPBE_V2_STAGE_VERTEX) {
        compiled.vertexExecutables = {VERTEX_EXECUTABLE_RENDERING, VERTEX_EXECUTABLE_BINNING};
    }
    DescribeGlesFragment(compiled);
    // The same executable as the link's: the same uniform copies.
    if (!LayOutGlesRelocations(compiled, message)) {
        return false;
    }
    // A stage installed without a link has no link to size its register
    // budget: it carries its own figure.
    if (loadedAlone) {
        compiled.workRegisters = WorkRegisters(compiled.reflection);
    }
    ScriptedVersionWords(compiled.version);
    compiled.code = static_cast<const uint8_t*>(source);
    compiled.codeSize = static_cast<uint32_t>(length);
    WriteContainer(compiled, out);
    return true;
}

void DescribeVulkanMemoryOutputs(ContainerStage& compiled, uint32_t tasks);

// A Vulkan compile always describes the render targets; a GLES one never
// does.
bool IsVulkanCompile(const cmpbe_v2_compile_context* context)
{
    return context != nullptr && context->render_targets != nullptr;
}

bool CompileStage(const cmpbe_v2_compile_context* context, const void* source, uint64_t size,
                  const cmpbe_v2_shader_info* info, uint32_t stage, uint32_t flags, uint32_t tasks,
                  std::vector<uint8_t>& out)
{
    if (source == nullptr || size == 0 || size > MAX_SOURCE_SIZE) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(source);
    if (flags == CMPBE_V2_FLAG_SECOND_PASS) {
        // The first pass's output is already final.
        uint32_t containerStage = 0;
        if (!PeekContainer(bytes, size, containerStage) || containerStage != stage) {
            return false;
        }
        out.assign(bytes, bytes + size);
        return true;
    }
    std::vector<uint32_t> words;
    bool readsTile = false;
    uint32_t first = 0;
    memcpy(&first, bytes, size >= 4 ? 4 : 0);
    if (size % 4 == 0 && first == SPIRV_MAGIC) {
        words.resize(size / 4);
        memcpy(words.data(), bytes, size);
    } else if (!GlslToSpirv(reinterpret_cast<const char*>(bytes), size, stage, words, &readsTile)) {
        return false;
    }
    if (!ValidateSpirv(words.data(), words.size())) {
        return false;
    }
    ContainerStage compiled;
    const char* entry = info != nullptr ? cmpbe_v2_shader_info_entry(*info) : nullptr;
    const void* layouts = context != nullptr ? context->set_layouts : nullptr;
    const void* specialization = info != nullptr ? cmpbe_v2_shader_info_specialization(*info) : nullptr;
    if (!ReflectSpirv(words.data(), words.size(), entry, stage, compiled.reflection, MemoryLocation, layouts,
                      specialization)) {
        return false;
    }
    if (stage == CMPBE_V2_STAGE_VERTEX) {
        compiled.vertexExecutables = {VERTEX_EXECUTABLE_BINNING, VERTEX_EXECUTABLE_RENDERING};
    }
    if (stage == CMPBE_V2_STAGE_TESS_EVAL) {
        compiled.vertexExecutables = {TESS_EVAL_EXECUTABLE_WITH_RVS, TESS_EVAL_EXECUTABLE_RVS};
    }
    LayOutRegisters(compiled);
    if (IsVulkanCompile(context)) {
        DescribeVulkanMemoryOutputs(compiled, tasks);
    }
    DescribeFragment(compiled, context);
    if (readsTile) {
        compiled.flags |= FRAGMENT_FLAG_LOAD_TILE;
    }
    compiled.code = reinterpret_cast<const uint8_t*>(words.data());
    compiled.codeSize = static_cast<uint32_t>(words.size() * 4);
    WriteContainer(compiled, out);
    return true;
}

// GLES links: the link tasks (the identifiers of the link's state records)
// that ask for a vertex executable writing its outputs to memory for later
// stages (a Vulkan pipeline asks with the first too), and for the one that
// feeds the rasteriser.  A link asking for both is a separable
// vertex program, whose outputs the pipeline may send either way.
constexpr uint32_t GLES_TASK_VERTEX_MEMORY = 0x4000;
constexpr uint32_t GLES_TASK_VERTEX_LAST = 0x200000;
constexpr uint32_t GLES_KIND_UINT = 3;
constexpr uint32_t GLES_SYMBOL_ACTIVE = 0x04;

// The driver's built-in tables of a memory stage, by type code: the
// offset and kind of each varying slot of its inputs or outputs.
struct VaryingTable {
    uint32_t offsetCode;
    uint32_t kindCode;
    const char* offsetName;
    const char* kindName;
};
constexpr VaryingTable VERTEX_OUT_TABLE = {CMPBE_INTERFACE_SEMANTICS[0].output_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[0].output_buffers,
                                    "gl_orvanta_VertexOutAttributeOffsetTable", "gl_orvanta_VertexOutUsharpIndexTable"};
constexpr VaryingTable TCS_IN_TABLE = {CMPBE_INTERFACE_SEMANTICS[0].input_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[0].input_buffers,
                                    "gl_orvanta_TcsInAttributeOffsetTable", "gl_orvanta_TcsInUsharpIndexTable"};
constexpr VaryingTable TCS_OUT_TABLE = {CMPBE_INTERFACE_SEMANTICS[1].output_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[1].output_buffers,
                                    "gl_orvanta_TcsOutAttributeOffsetTable", "gl_orvanta_TcsOutUsharpIndexTable"};
constexpr VaryingTable TES_IN_TABLE = {CMPBE_INTERFACE_SEMANTICS[1].input_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[1].input_buffers,
                                    "gl_orvanta_TesInAttributeOffsetTable", "gl_orvanta_TesInUsharpIndexTable"};
constexpr VaryingTable TES_OUT_TABLE = {CMPBE_INTERFACE_SEMANTICS[2].output_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[2].output_buffers,
                                    "gl_orvanta_TesOutAttributeOffsetTable", "gl_orvanta_TesOutUsharpIndexTable"};
constexpr VaryingTable GEOMETRY_IN_TABLE = {CMPBE_INTERFACE_SEMANTICS[2].input_offsets,
                                    CMPBE_INTERFACE_SEMANTICS[2].input_buffers,
                                    "gl_orvanta_GeomInAttributeOffsetTable", "gl_orvanta_GeomInUsharpIndexTable"};

// Gives each input or output of the list one varying slot, in list order,
// and returns how many slots the list took.  A value the stage is given
// without storage (its invocation, its primitive) is read from no memory.
uint32_t GiveVaryingSlots(std::vector<Symbol>& symbols, uint32_t list)
{
    uint32_t slot = 0;
    for (Symbol& s : symbols) {
        if (s.list != list || s.location == CMPBE_SYMB_LOCATION_NONE) {
            continue;
        }
        // A per-vertex array reads as its element (the front end's symbols).
        const uint32_t length = s.arrayLength == 0 ? 1 : s.arrayLength;
        // Every column of a matrix, every member (element) of a structure.
        uint32_t components = s.componentCount * (s.columns != 0 ? s.columns : 1);
        if (!s.members.empty()) {
            components = 0;
            for (const BlockMember& m : s.members) {
                components += m.componentCount * (m.arrayLength != 0 ? m.arrayLength : 1);
            }
        }
        s.ranges = {0, slot++, components * length, CMPBE_RANGE_KIND_VARYING};
    }
    return slot;
}

void DeclareVaryingTable(std::vector<Symbol>& symbols, const VaryingTable& table, uint32_t slots)
{
    if (slots == 0) {
        return;
    }
    for (uint32_t kind = 0; kind < 2; ++kind) {
        Symbol s;
        s.list = LIST_UNIFORMS;
        s.name = kind == 0 ? table.offsetName : table.kindName;
        s.flags = GLES_SYMBOL_ACTIVE;
        s.semantics = kind == 0 ? table.offsetCode : table.kindCode;
        s.baseKind = GLES_KIND_UINT;
        s.componentCount = 1;
        s.arrayLength = slots;
        symbols.push_back(std::move(s));
    }
}

// The tessellation and geometry stages read their inputs from memory and
// the stages before them write their outputs there: each such input and
// output carries its varying slot, and the stage declares the tables the
// driver fills for those slots.  Other stages keep their records as they
// were.
void DescribeMemoryVaryings(ContainerStage& compiled, uint32_t tasks)
{
    std::vector<Symbol>& symbols = compiled.reflection.symbols;
    const uint32_t stage = compiled.reflection.stage;
    switch (stage) {
    case CMPBE_V2_STAGE_VERTEX:
        if ((tasks & GLES_TASK_VERTEX_MEMORY) == 0) {
            return;
        }
        DeclareVaryingTable(symbols, VERTEX_OUT_TABLE, GiveVaryingSlots(symbols, LIST_OUTPUTS));
        compiled.vertexExecutables = {CMPBE_FSHA_VARIANT_PLAIN, GLES_TASK_VERTEX_MEMORY};
        if ((tasks & GLES_TASK_VERTEX_LAST) != 0) {
            compiled.vertexExecutables.push_back(GLES_TASK_VERTEX_LAST);
        }
        break;
    case CMPBE_V2_STAGE_TESS_CONTROL:
        DeclareVaryingTable(symbols, TCS_IN_TABLE, GiveVaryingSlots(symbols, LIST_INPUTS));
        DeclareVaryingTable(symbols, TCS_OUT_TABLE, GiveVaryingSlots(symbols, LIST_OUTPUTS));
        break;
    case CMPBE_V2_STAGE_TESS_EVAL:
        DeclareVaryingTable(symbols, TES_IN_TABLE, GiveVaryingSlots(symbols, LIST_INPUTS));
        DeclareVaryingTable(symbols, TES_OUT_TABLE, GiveVaryingSlots(symbols, LIST_OUTPUTS));
        break;
    case CMPBE_V2_STAGE_GEOMETRY:
        DeclareVaryingTable(symbols, GEOMETRY_IN_TABLE, GiveVaryingSlots(symbols, LIST_INPUTS));
        break;
    default:
        break;
    }
}

// A GLES vertex stage that feeds the rasteriser runs as a rendering
// executable and a binning one, which gives the tiler its positions (and
// one more binning executable that also captures transform feedback when
// the link asks for it).  A stage that writes its outputs to memory already
// carries the rendering executable when it is also the last stage.
constexpr uint32_t GLES_TASK_VERTEX_XFB = 0x10000;

// A link that asks for a filtered executable (an application's program,
// not one of the driver's own) gets one for its fragment stage.  This
// compiler filters nothing: the executable runs the plain code, and its
// filter record is all zeros.
constexpr uint32_t GLES_TASK_FILTERED = 0x2000000;

// A Vulkan pipeline whose vertex stage feeds a tessellation or geometry
// stage asks for it with the same state a GLES link does: the vertex stage
// then writes its outputs to memory for the next stage to read, with a
// binning program of that kind in place of the plain one, and declares the
// tables the driver fills for its outputs in its interface buffer (table
// 17: table 1 with the plus-16 flag): the memory offset and the buffer slot
// of each output location, and one word that is both the bytes one vertex
// writes and where the room of the next stage's unlinked inputs begins.
// The tables cover every location a vertex stage of the device can write.
constexpr uint32_t VULKAN_INTERFACE_URT = 1;
constexpr uint32_t VULKAN_OUTPUT_LOCATIONS = 32;
constexpr uint32_t SEMANTICS_VERTEX_COUNTER = CMPBE_INTERFACE_SEMANTICS[0].counter;
constexpr uint32_t SEMANTICS_VERTEX_BYTES = CMPBE_INTERFACE_SEMANTICS[0].vertex_word;

Symbol InterfaceWords(const char* name, uint32_t semantics, uint32_t offset, uint32_t length)
{
    Symbol s;
    s.list = LIST_UNIFORMS;
    s.name = name;
    s.flags = SYMBOL_FLAG_ACTIVE | CMPBE_SYMB_FLAG_URT_PLUS_16;
    s.semantics = semantics;
    s.baseKind = BASE_KIND_UINT;
    s.componentCount = 1;
    s.arrayLength = length;
    s.location = (VULKAN_INTERFACE_URT << 28) | offset;
    return s;
}

void DescribeVulkanMemoryOutputs(ContainerStage& compiled, uint32_t tasks)
{
    std::vector<Symbol>& symbols = compiled.reflection.symbols;
    if (compiled.reflection.stage != CMPBE_V2_STAGE_VERTEX || (tasks & GLES_TASK_VERTEX_MEMORY) == 0 ||
        std::none_of(symbols.begin(), symbols.end(), [](const Symbol& s) { return s.list == LIST_OUTPUTS; })) {
        return;
    }
    for (uint32_t& executable : compiled.vertexExecutables) {
        if (executable == VERTEX_EXECUTABLE_BINNING) {
            executable = VERTEX_EXECUTABLE_BINNING_PULL;
        }
    }
    constexpr uint32_t TABLE_BYTES = 4 * VULKAN_OUTPUT_LOCATIONS;
    // After every other uniform, so that no relocation's symbol index moves.
    symbols.push_back(
        InterfaceWords(VERTEX_OUT_TABLE.offsetName, VERTEX_OUT_TABLE.offsetCode, 0, VULKAN_OUTPUT_LOCATIONS));
    symbols.push_back(
        InterfaceWords(VERTEX_OUT_TABLE.kindName, VERTEX_OUT_TABLE.kindCode, TABLE_BYTES, VULKAN_OUTPUT_LOCATIONS));
    symbols.push_back(InterfaceWords("gl_orvanta_VertexOutCounter", SEMANTICS_VERTEX_COUNTER, 2 * TABLE_BYTES, 0));
    symbols.push_back(InterfaceWords("gl_orvanta_VertexOutBytes", SEMANTICS_VERTEX_BYTES, 2 * TABLE_BYTES, 0));
}

void AddFilteredExecutable(ContainerStage& compiled, uint32_t tasks)
{
    if (compiled.reflection.stage == CMPBE_V2_STAGE_FRAGMENT && (tasks & GLES_TASK_FILTERED) != 0) {
        compiled.filteredExecutable = true;
    }
}

// The same link (an application's program) gets, for a fragment stage
// that writes colour, the executables that jump to the targets' blend
// shaders, one slot per target it writes: which one a draw needs depends
// on its blend state, known only at the draw.
void AddBlendJumpExecutables(ContainerStage& compiled, uint32_t tasks)
{
    constexpr uint32_t TARGETS = 8;
    if (compiled.reflection.stage != CMPBE_V2_STAGE_FRAGMENT || (tasks & GLES_TASK_FILTERED) == 0) {
        return;
    }
    uint32_t targets = compiled.facts.builtinColourTargets;
    for (const Symbol& s : compiled.reflection.symbols) {
        if (s.list != LIST_OUTPUTS || s.semantics != 0 || s.ioLocation == CMPBE_SYMB_IO_LOCATION_NONE) {
            continue;
        }
        const uint32_t length = s.arrayLength != 0 ? s.arrayLength : 1;
        for (uint32_t l = s.ioLocation; l < s.ioLocation + length && l < TARGETS; ++l) {
            targets |= 1u << l;
        }
    }
    compiled.blendJumpTargets = targets & ((1u << TARGETS) - 1);
    if (compiled.blendJumpTargets == 0) {
        return;
    }
    // The code reads each target's jump distance from this built-in, which
    // the driver fills per draw: eight words, one per target, packed into
    // two vectors after the stage's other default-block uniforms.
    uint64_t end = 0;
    for (const Symbol& s : compiled.reflection.symbols) {
        if (s.list != LIST_UNIFORMS || s.baseKind == GLES_KIND_BLOCK || (s.location >> GLES_BLOCK_SHIFT) != 0 ||
            (s.flags & GLES_SYMBOL_STORED) == 0) {
            continue;
        }
        const uint64_t each =
            s.baseKind == GLES_KIND_STRUCT ? s.byteSize : GLES_SLOT_BYTES * (s.columns != 0 ? s.columns : 1);
        end = std::max(end, uint64_t(s.location & GLES_OFFSET_MASK) + each * ElementCount(s));
    }
    Symbol start;
    start.list = LIST_UNIFORMS;
    start.name = "gl_orvanta_bs_start_rt_0";
    start.flags = GLES_SYMBOL_ACTIVE | GLES_SYMBOL_STORED;
    start.baseKind = GLES_KIND_UINT;
    start.componentCount = 4;
    start.arrayLength = TARGETS / 4;
    start.binding = 0xFFFF;
    start.location = static_cast<uint32_t>((end + GLES_SLOT_BYTES - 1) / GLES_SLOT_BYTES * GLES_SLOT_BYTES);
    compiled.reflection.symbols.push_back(std::move(start));
}

void AddRasterVertexExecutables(ContainerStage& compiled, uint32_t tasks)
{
    if (compiled.reflection.stage != CMPBE_V2_STAGE_VERTEX || (tasks & GLES_TASK_VERTEX_LAST) == 0) {
        return;
    }
    std::vector<uint32_t>& executables = compiled.vertexExecutables;
    if (std::find(executables.begin(), executables.end(), VERTEX_EXECUTABLE_RENDERING) == executables.end()) {
        executables.push_back(VERTEX_EXECUTABLE_RENDERING);
    }
    executables.push_back(VERTEX_EXECUTABLE_BINNING);
    if ((tasks & GLES_TASK_VERTEX_XFB) != 0) {
        executables.push_back(VERTEX_EXECUTABLE_BINNING_XFB);
    }
}

// A stage of a GLES program link: its source (or the container of its
// single compile) checked again by the GLSL ES front end, with the facts
// the link reads.  GLES requests name no entry point in either field of
// the stage record; that is how a GLES link is told from a Vulkan compile.
bool IsGlesLinkStage(const cmpbe_v2_shader_info* infos, uint32_t i, uint32_t flags)
{
    return infos != nullptr && infos[i].entry_name == nullptr && infos[i].gles_entry_name == nullptr &&
           flags != CMPBE_V2_FLAG_SECOND_PASS;
}

bool CompileGlesLinkStage(const void* input, uint64_t size, const cmpbe_v2_shader_info* info, uint32_t stage,
                          uint32_t tasks, const cmpbe_strdict* attributes, std::vector<uint8_t>& out,
                          std::string& message)
{
    if (input == nullptr || size == 0 || size > MAX_SOURCE_SIZE) {
        message = "ERROR: empty source\n";
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(input);
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t length = 0;
    uint32_t containerStage = 0;
    std::vector<size_t> strings;
    if (PeekContainer(bytes, size, containerStage)) {
        const uint8_t* code = nullptr;
        uint32_t codeLength = 0;
        if (containerStage != stage || !ContainerCode(bytes, size, code, codeLength)) {
            message = "ERROR: the binary does not belong to this stage\n";
            return false;
        }
        text = reinterpret_cast<const char*>(code);
        length = strnlen(text, codeLength);
    } else {
        length = strnlen(text, size);
        // A binary's code is one string; a source may be several.
        if (!SourceStrings(info, length, strings)) {
            message = STRINGS_DO_NOT_FIT;
            return false;
        }
    }
    ContainerStage compiled;
    if (!CheckGlslEsFacts(text, length, stage, message, compiled.facts, &strings, OfferOf(info))) {
        return false;
    }
    compiled.reflection.stage = stage;
    compiled.language = compiled.facts.language;
    compiled.reflection.privateBytes = compiled.facts.privateBytes;
    compiled.reflection.geometry = compiled.facts.geometry;
    for (uint32_t i = 0; i < 3; ++i) {
        compiled.reflection.localSize[i] = compiled.facts.localSize[i];
    }
    ScriptedVersionWordsOr(compiled.version, GLES_VERSION_WORDS);
    compiled.hasFacts = true;
    compiled.reflection.symbols = std::move(compiled.facts.symbols);
    if (stage == CMPBE_V2_STAGE_VERTEX) {
        PlaceGlesAttributes(compiled.reflection.symbols, attributes);
    }
    compiled.reflection.passThrough = std::move(compiled.facts.passThrough);
    DescribeGlesFragment(compiled);
    DescribeMemoryVaryings(compiled, tasks);
    AddRasterVertexExecutables(compiled, tasks);
    AddFilteredExecutable(compiled, tasks);
    AddBlendJumpExecutables(compiled, tasks);
    if (!LayOutGlesRelocations(compiled, message)) {
        return false;
    }
    compiled.code = reinterpret_cast<const uint8_t*>(text);
    compiled.codeSize = static_cast<uint32_t>(length);
    WriteContainer(compiled, out);
    return true;
}

void FreeResult(cmpbe_v2_compilation_result* result)
{
    if (result == nullptr) {
        return;
    }
    for (uint32_t i = 0; result->records != nullptr && i < result->record_count; ++i) {
        free(const_cast<void*>(result->records[i].code));
    }
    free(result->records);
    free(const_cast<char*>(result->message));
    free(result);
}

// A result with one record and no code, carrying the message.
cmpbe_v2_compilation_result* MessageResult(uint32_t stage, const std::string& message)
{
    auto* result = static_cast<cmpbe_v2_compilation_result*>(calloc(1, sizeof(cmpbe_v2_compilation_result)));
    if (result == nullptr) {
        return nullptr;
    }
    result->records = static_cast<cmpbe_v2_compiled_shader*>(calloc(1, sizeof(cmpbe_v2_compiled_shader)));
    char* text = static_cast<char*>(malloc(message.size() + 1));
    if (result->records == nullptr || text == nullptr) {
        free(text);
        FreeResult(result);
        return nullptr;
    }
    memcpy(text, message.c_str(), message.size() + 1);
    result->message = text;
    result->record_count = 1;
    result->records[0].stage = stage;
    return result;
}

bool IsGlesSingle(uint32_t flags, uint32_t specCount, const cmpbe_v2_spec_state* specs)
{
    return flags == CMPBE_V2_GLES_SINGLE_MODE && specCount == CMPBE_V2_GLES_SINGLE_FLAG && specs != nullptr &&
           specs[0].identifier == 0;
}

// A fixed-function stage the driver or the generators wrote: a vertex
// stage's attribute dictionary comes with the one specialisation state.
bool IsGlesFixedSingle(uint32_t flags, uint32_t specCount, const cmpbe_v2_spec_state* specs, uint32_t stage)
{
    return flags == CMPBE_V2_GLES_FIXED_MODE && specCount == 1 && specs != nullptr &&
           specs[0].identifier == CMPBE_V2_GLES_FIXED_IDENTIFIER &&
           (stage == CMPBE_V2_STAGE_VERTEX || stage == CMPBE_V2_STAGE_FRAGMENT);
}

int CompileGlesSingle(const void* source, uint64_t size, const cmpbe_v2_shader_info* info, uint32_t stage,
                      const cmpbe_strdict* attributes, bool loadedAlone, cmpbe_v2_compilation_result** result)
{
    std::vector<uint8_t> container;
    std::string message;
    if (!CompileGlesStage(source, size, info, stage, attributes, loadedAlone, container, message)) {
        *result = MessageResult(stage, message);
        return COMPILE_FAILED;
    }
    cmpbe_v2_compilation_result* compiled = MessageResult(stage, "");
    void* code = compiled != nullptr ? malloc(container.size()) : nullptr;
    if (code == nullptr) {
        FreeResult(compiled);
        *result = nullptr;
        return COMPILE_FAILED;
    }
    memcpy(code, container.data(), container.size());
    compiled->records[0].code = code;
    compiled->records[0].code_size = container.size();
    *result = compiled;
    return COMPILE_OK;
}

// The register figure and flags of a blend shader (container.h): what the
// state makes the shader read decides its size, and a shader that reads
// the colour its target holds says so, as a fragment stage that loads the
// tile does.
constexpr uint32_t BLEND_EQUATION_MIN = 3;
constexpr uint32_t BLEND_EQUATION_FIRST_ADVANCED = 5;
constexpr uint32_t BLEND_OPERAND_DESTINATION_COLOR = 2;
constexpr uint32_t BLEND_OPERAND_DESTINATION_ALPHA = 4;
constexpr uint32_t BLEND_OPERAND_CONSTANT_COLOR = 5;
constexpr uint32_t BLEND_OPERAND_CONSTANT_ALPHA = 6;
constexpr uint32_t BLEND_OPERAND_ALPHA_SATURATE = 7;
constexpr uint32_t BLEND_FLAG_READS_DESTINATION = FRAGMENT_FLAG_LOAD_TILE;
constexpr uint32_t BLEND_FLAG_HALF_RATE = 0x200;
// The control word's logic operation: its enable bit, its code, and the
// codes that write without reading the target (clear, copy, copy
// inverted, set).
constexpr uint32_t BLEND_CONTROL_LOGIC_ENABLE = 0x1;
constexpr uint32_t BLEND_CONTROL_LOGIC_SHIFT = 1;
constexpr uint32_t BLEND_LOGIC_WRITE_ONLY_CODES = 1u << 0 | 1u << 3 | 1u << 12 | 1u << 15;

bool ReadsDestination(uint32_t word, uint32_t control, bool dstColor, bool dstAlpha, uint32_t equation)
{
    if ((control & BLEND_CONTROL_LOGIC_ENABLE) != 0) {
        const uint32_t code = (control >> BLEND_CONTROL_LOGIC_SHIFT) & 0xF;
        return (BLEND_LOGIC_WRITE_ONLY_CODES & (1u << code)) == 0;
    }
    const uint32_t colourSource = (word >> 14) & 7;
    const uint32_t alphaSource = (word >> 25) & 7;
    return dstColor || dstAlpha || equation >= BLEND_EQUATION_MIN || colourSource == BLEND_OPERAND_DESTINATION_COLOR ||
           colourSource == BLEND_OPERAND_DESTINATION_ALPHA || colourSource == BLEND_OPERAND_ALPHA_SATURATE ||
           alphaSource == BLEND_OPERAND_DESTINATION_COLOR || alphaSource == BLEND_OPERAND_DESTINATION_ALPHA;
}

void DescribeBlendShader(const blend_shader_state& state, uint32_t& registers, uint32_t& flags)
{
    const uint32_t word = state.words[0];
    const uint32_t equation = (word >> 8) & 0x1F;
    const uint32_t operands[4] = {(word >> 14) & 7, (word >> 18) & 7, (word >> 25) & 7, (word >> 29) & 7};
    const bool dstColor = operands[1] != 0 || ((word >> 17) & 1) != 0;
    const bool dstAlpha = operands[3] != 0 || ((word >> 28) & 1) != 0;
    bool constants = false;
    for (uint32_t operand : operands) {
        constants = constants || operand == BLEND_OPERAND_CONSTANT_COLOR || operand == BLEND_OPERAND_CONSTANT_ALPHA;
    }
    registers = 4;
    if (dstColor || dstAlpha || equation >= BLEND_EQUATION_MIN) {
        registers += 4;
    }
    if (constants) {
        registers += 4;
    }
    flags = 0;
    if (ReadsDestination(word, state.words[1], dstColor, dstAlpha, equation)) {
        flags |= BLEND_FLAG_READS_DESTINATION;
    }
    if (equation >= BLEND_EQUATION_FIRST_ADVANCED) {
        registers += 8;
        flags |= BLEND_FLAG_HALF_RATE;
    }
}

}  // namespace

extern "C" {

void cmpbe_v2_init_options(cmpbe_v2_options* options)
{
    if (options != nullptr) {
        memset(options, 0, sizeof(*options));
        RecordOptionsInit(options);
    }
}

int cmpbe_v2_set_option_value(cmpbe_v2_options* options, uint32_t id, uint32_t value)
{
    if (options == nullptr || id >= OPTION_COUNT) {
        return 0;
    }
    memcpy(options->bytes + id * sizeof(uint32_t), &value, sizeof(value));
    RecordOptionSet(options, id, value);
    return 1;
}

}  // extern "C"

namespace {

int CompileMultiple(const cmpbe_v2_compile_context* context, uint32_t count, const void* const* sources,
                    const uint64_t* sizes, const cmpbe_v2_shader_info* infos, const uint32_t* stages, uint32_t flags,
                    uint32_t specCount, const cmpbe_v2_spec_state* specs, cmpbe_v2_compilation_result** result)
{
    uint32_t tasks = 0;
    const cmpbe_strdict* attributes = nullptr;
    for (uint32_t i = 0; specs != nullptr && i < specCount; ++i) {
        tasks |= specs[i].identifier;
        if (attributes == nullptr) {
            attributes = static_cast<const cmpbe_strdict*>(specs[i].dictionary);
        }
    }
    if (result == nullptr) {
        return COMPILE_FAILED;
    }
    *result = nullptr;
    if (count == 0 || sources == nullptr || sizes == nullptr || stages == nullptr) {
        return COMPILE_FAILED;
    }
    auto* compiled = static_cast<cmpbe_v2_compilation_result*>(calloc(1, sizeof(cmpbe_v2_compilation_result)));
    if (compiled == nullptr) {
        return COMPILE_FAILED;
    }
    compiled->records = static_cast<cmpbe_v2_compiled_shader*>(calloc(count, sizeof(cmpbe_v2_compiled_shader)));
    if (compiled->records == nullptr) {
        FreeResult(compiled);
        return COMPILE_FAILED;
    }
    compiled->record_count = count;
    std::vector<uint8_t> container;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbe_v2_compiled_shader& record = compiled->records[i];
        record.stage = stages[i];
        if (stages[i] == CMPBE_V2_STAGE_SKIP) {
            continue;
        }
        container.clear();
        if (IsGlesLinkStage(infos, i, flags)) {
            std::string message;
            if (!CompileGlesLinkStage(sources[i], sizes[i], infos != nullptr ? &infos[i] : nullptr, stages[i], tasks,
                                      attributes, container, message)) {
                FreeResult(compiled);
                *result = MessageResult(stages[i], message);
                return COMPILE_FAILED;
            }
        } else if (!CompileStage(context, sources[i], sizes[i], infos != nullptr ? &infos[i] : nullptr, stages[i],
                                 flags, tasks, container)) {
            FreeResult(compiled);
            return COMPILE_FAILED;
        }
        void* code = malloc(container.size());
        if (code == nullptr) {
            FreeResult(compiled);
            return COMPILE_FAILED;
        }
        memcpy(code, container.data(), container.size());
        record.code = code;
        record.code_size = container.size();
    }
    *result = compiled;
    return COMPILE_OK;
}

int CompileAndRecord(bool single, const cmpbe_v2_compile_context* context, uint32_t count,
                     const void* const* sources, const uint64_t* sizes, const cmpbe_v2_shader_info* infos,
                     const uint32_t* stages, uint32_t flags, uint32_t specCount, const cmpbe_v2_spec_state* specs,
                     cmpbe_v2_compilation_result** result)
{
    int rc = COMPILE_FAILED;
    if (TakeScriptedFailure()) {
        if (result != nullptr) {
            *result = nullptr;
        }
    } else if (single && result != nullptr && IsGlesSingle(flags, specCount, specs)) {
        rc = CompileGlesSingle(sources[0], sizes[0], infos, stages[0], nullptr, false, result);
    } else if (single && result != nullptr && IsGlesFixedSingle(flags, specCount, specs, stages[0])) {
        rc = CompileGlesSingle(sources[0], sizes[0], infos, stages[0],
                               static_cast<const cmpbe_strdict*>(specs[0].dictionary), true, result);
    } else {
        rc = CompileMultiple(context, count, sources, sizes, infos, stages, flags, specCount, specs, result);
    }
    RecordCall({single, context, count, sources, sizes, infos, stages, flags, specCount, specs, rc,
                result != nullptr ? *result : nullptr});
    return rc;
}

}  // namespace

extern "C" {

int cmpbe_v2_compile_multiple_shaders(const cmpbe_v2_compile_context* context, uint32_t count,
                                      const void* const* sources, const uint64_t* sizes, const void* fifth,
                                      const void* sixth, uint32_t flags, uint32_t spec_count,
                                      const cmpbe_v2_spec_state* specs, cmpbe_v2_compilation_result** result)
{
    const bool stagesFirst = context != nullptr && context->stages_first != 0;
    const auto* infos = static_cast<const cmpbe_v2_shader_info*>(stagesFirst ? sixth : fifth);
    const auto* stages = static_cast<const uint32_t*>(stagesFirst ? fifth : sixth);
    return CompileAndRecord(false, context, count, sources, sizes, infos, stages, flags, spec_count, specs, result);
}

int cmpbe_v2_compile_single_shader(const cmpbe_v2_compile_context* context, const void* source, uint64_t size,
                                   const cmpbe_v2_shader_info* info, uint32_t stage, uint32_t flags,
                                   uint32_t spec_count, const cmpbe_v2_spec_state* specs,
                                   cmpbe_v2_compilation_result** result)
{
    return CompileAndRecord(true, context, 1, &source, &size, info, &stage, flags, spec_count, specs, result);
}

void cmpbe_v2_free_compilation_result(cmpbe_v2_compilation_result* result)
{
    RecordFree(result);
    FreeResult(result);
}

void* cmpbe_blend_shadergen_generate_shader(const blend_shader_state* state, uint32_t* size, uint32_t /*reserved*/,
                                            void* (*allocate)(uint32_t), void (*/*release*/)(void*))
{
    if (state == nullptr || size == nullptr || allocate == nullptr) {
        return nullptr;
    }
    RecordBlendState(*state);
    if (TakeScriptedBlendFailure()) {
        return nullptr;
    }
    ContainerStage blend;
    blend.reflection.stage = CONTAINER_STAGE_BLEND;
    DescribeBlendShader(*state, blend.registerCount, blend.flags);
    blend.flags |= ScriptedBlendFlags();
    blend.code = reinterpret_cast<const uint8_t*>(state->words);
    blend.codeSize = sizeof(state->words);
    std::vector<uint8_t> container;
    WriteContainer(blend, container);
    void* code = allocate(static_cast<uint32_t>(container.size()));
    if (code == nullptr) {
        return nullptr;
    }
    memcpy(code, container.data(), container.size());
    *size = static_cast<uint32_t>(container.size());
    return code;
}

int CompilerComputeSha1HashKey(const void* source, uint32_t size, uint32_t /*reserved*/, uint8_t* key,
                               uint32_t key_size)
{
    if ((source == nullptr && size != 0) || key == nullptr || key_size != SHA1_KEY_SIZE) {
        return 1;
    }
    Utils::Sha1Context context;
    Utils::Sha1Init(&context);
    Utils::Sha1ProcessData(&context, static_cast<const unsigned char*>(source), size);
    Utils::Sha1Finish(&context);
    memcpy(key, context.state, SHA1_KEY_SIZE);
    return 0;
}

// This compiler keeps no replacement sources and no per-shader options of
// its own; only a test's script answers.
int CompilerQueryReplaceShader(const char* process_name, const uint8_t* key, uint32_t key_size,
                               const void** source, uint32_t* size)
{
    if (source != nullptr) {
        *source = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
    if (key == nullptr || key_size != SHA1_KEY_SIZE || source == nullptr || size == nullptr) {
        return 0;
    }
    return ScriptedReplacement(process_name, key, *source, *size);
}

int CompilerQueryShaderOption(const char* process_name, const uint8_t* key, uint32_t key_size,
                              cmpbe_shader_option_list** list)
{
    if (list != nullptr) {
        *list = nullptr;
    }
    if (key == nullptr || key_size != SHA1_KEY_SIZE || list == nullptr) {
        return 0;
    }
    *list = ScriptedOptions(process_name, key);
    return 0;
}

void CompilerFreeCShaderInfoListMemory(void* list, uint32_t /*count*/)
{
    FreeList(list);
}

int CompilerProgramExistCustomOptions(const char* process_name, char /*first*/)
{
    return ScriptedOptionMapExists(process_name) ? 1 : 0;
}

int CompilerQueryShaderOptionMap(const char* process_name, cmpbe_shader_option_map_entry** list, uint32_t* count)
{
    if (list == nullptr || count == nullptr) {
        return 1;
    }
    *list = ScriptedOptionMap(process_name, *count);
    return 0;
}

// This compiler keeps no intermediate memory between compiles: nothing to
// release beyond telling a recording the call came.
void cmpbe_v2_free_tmcache(uint32_t device_flags)
{
    Compiler::RecordTmcacheFree(device_flags);
}

int cmpbe_strdict_init(cmpbe_strdict* dictionary, uint32_t hash, cmpbe_strdict_alloc_fn allocate,
                       cmpbe_strdict_free_fn release)
{
    if (dictionary == nullptr || allocate == nullptr || release == nullptr) {
        return 1;
    }
    *dictionary = cmpbe_strdict{};
    dictionary->hash = hash;
    dictionary->alloc = allocate;
    dictionary->release = release;
    return 0;
}

void cmpbe_strdict_term(cmpbe_strdict* dictionary)
{
    if (dictionary == nullptr || dictionary->release == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < dictionary->count; ++i) {
        dictionary->release(const_cast<char*>(dictionary->entries[i].key));
    }
    dictionary->release(const_cast<cmpbe_strdict_entry*>(dictionary->entries));
    dictionary->entries = nullptr;
    dictionary->count = 0;
    dictionary->capacity = 0;
}

int cmpbe_strdict_insert(cmpbe_strdict* dictionary, const char* name, uint64_t value, int replace)
{
    if (dictionary == nullptr || name == nullptr || dictionary->alloc == nullptr) {
        return 1;
    }
    auto* entries = const_cast<cmpbe_strdict_entry*>(dictionary->entries);
    const size_t length = strlen(name);
    uint32_t at = 0;
    while (at < dictionary->count && strcmp(entries[at].key, name) < 0) {
        ++at;
    }
    if (at < dictionary->count && strcmp(entries[at].key, name) == 0) {
        if (replace == 0) {
            return 1;
        }
        entries[at].value = value;
        return 0;
    }
    if (length >= UINT32_MAX) {
        return 1;
    }
    if (dictionary->count == dictionary->capacity) {
        const uint32_t capacity = dictionary->capacity == 0 ? 8 : dictionary->capacity * 2;
        auto* grown = static_cast<cmpbe_strdict_entry*>(dictionary->alloc(capacity * sizeof(cmpbe_strdict_entry)));
        if (grown == nullptr) {
            return 2;
        }
        if (dictionary->count != 0) {
            memcpy(grown, entries, dictionary->count * sizeof(cmpbe_strdict_entry));
        }
        if (entries != nullptr) {
            dictionary->release(entries);
        }
        entries = grown;
        dictionary->entries = grown;
        dictionary->capacity = capacity;
    }
    char* key = static_cast<char*>(dictionary->alloc(static_cast<uint32_t>(length + 1)));
    if (key == nullptr) {
        return 2;
    }
    memcpy(key, name, length + 1);
    memmove(entries + at + 1, entries + at, (dictionary->count - at) * sizeof(cmpbe_strdict_entry));
    entries[at] = {key, static_cast<uint32_t>(length), 0, value};
    ++dictionary->count;
    return 0;
}

int cmpbe_strdict_lookup_key(const cmpbe_strdict* dictionary, const char* name, uint64_t* value)
{
    if (dictionary == nullptr || name == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; dictionary->entries != nullptr && i < dictionary->count; ++i) {
        if (strcmp(dictionary->entries[i].key, name) == 0) {
            if (value != nullptr) {
                *value = dictionary->entries[i].value;
            }
            return 0;
        }
    }
    return 3;
}

int cmpbe_vertex_shadergen_states_equivalent(const uint32_t* current, const uint32_t* stored)
{
    return current != nullptr && stored != nullptr && current[0] == stored[0] && current[1] == stored[1] ? 1 : 0;
}

// The combiner words of a texture unit whose two-bit group in word 0 is 0
// are not read by the program.
int cmpbe_fragment_shadergen_states_equivalent(const uint32_t* current, const uint32_t* stored)
{
    if (current == nullptr || stored == nullptr || current[0] != stored[0] || current[1] != stored[1]) {
        return 0;
    }
    for (uint32_t unit = 0; unit < 8; ++unit) {
        const uint32_t word = 2 + 2 * unit;
        if (((current[0] >> (2 * unit)) & 3u) != 0 &&
            (current[word] != stored[word] || current[word + 1] != stored[word + 1])) {
            return 0;
        }
    }
    return 1;
}

uint32_t cmpbe_strdict_size(const cmpbe_strdict* dictionary)
{
    return dictionary != nullptr ? dictionary->count : 0;
}

uint32_t orvanta_float_to_sf32(float value)
{
    return F32ToU32(value);
}

int orvanta_isnan_sf32(uint32_t value)
{
    return (value & 0x7F800000u) == 0x7F800000u && (value & 0x007FFFFFu) != 0 ? 1 : 0;
}

void cmpbe_strdict_iter_init(cmpbe_strdict_iter* iterator, const cmpbe_strdict* dictionary)
{
    if (iterator != nullptr) {
        iterator->dict = dictionary;
        iterator->next = 0;
        iterator->reserved = 0;
    }
}

cmpbe_strdict_key cmpbe_strdict_iter_next(cmpbe_strdict_iter* iterator, uint64_t* value)
{
    if (iterator == nullptr || iterator->dict == nullptr || iterator->dict->entries == nullptr ||
        iterator->next >= iterator->dict->count) {
        return {nullptr, 0};
    }
    const cmpbe_strdict_entry& entry = iterator->dict->entries[iterator->next++];
    if (value != nullptr) {
        *value = entry.value;
    }
    return {entry.key, entry.key_length};
}

// This compiler reads no ELF images: every input is "not ELF", and a
// conversion asked for all the same fails.
int PelmarineIsElfBinary(const void* /*data*/)
{
    return 0;
}

int PelMarineConvertElfToDBS2(const void* /*data*/, uint32_t /*size*/, cmpbe_chunk_alloc_fn /*allocate*/,
                              void* /*user*/, cmpbe_chunk_DBS2** root)
{
    if (root != nullptr) {
        *root = nullptr;
    }
    return 1;
}

// The user-data word is the caller's: it is set before or after this call
// and left as it is here.
int cmpbe_chunk_stream_init_for_read(cmpbe_chunk_stream* stream, cmpbe_chunk_alloc_fn allocate, uint32_t flags,
                                     cmpbe_chunk_message_fn message, const void* data, uint32_t size)
{
    if (stream == nullptr || allocate == nullptr || data == nullptr) {
        return 1;
    }
    stream->data = static_cast<const uint8_t*>(data);
    stream->size = size;
    stream->position = 0;
    stream->alloc = allocate;
    stream->message = message;
    stream->flags = flags;
    stream->reserved = 0;
    return 0;
}

int cmpbe_chunk_read_DBS2(cmpbe_chunk_stream* stream, cmpbe_chunk_DBS2** root)
{
    if (root != nullptr) {
        *root = nullptr;
    }
    if (stream == nullptr || stream->data == nullptr || stream->alloc == nullptr) {
        return 1;
    }
    if (cmpbe_chunk_DBS2* scripted = ScriptedTree(stream->data, stream->size); scripted != nullptr && root != nullptr) {
        *root = scripted;
        return 0;
    }
    return ReadContainer(stream->data, stream->size, stream->alloc, stream->user_data, stream->message, root);
}

}  // extern "C"
