// The compiler's front end: what a shader module declares at its interface,
// read from validated SPIR-V words.
#ifndef PLATFORM_COMPILER_SPIRV_REFLECT_H
#define PLATFORM_COMPILER_SPIRV_REFLECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_api.h"

namespace Compiler {

// The symbol lists of a stage, in the order of the common chunk part.
enum SymbolList : uint32_t {
    LIST_INPUTS = 0,
    LIST_OUTPUTS = 1,
    LIST_UNIFORMS = 2,
    LIST_IMAGES = 3,
    LIST_SAMPLERS = 4,
    LIST_STORAGE_BUFFERS = 5,
    LIST_PURE_SAMPLERS = 6,
    LIST_COUNT = 7,
};

// Interpolation codes of the scalar record's qualifier bits 0-2, as the
// drivers' stages read them: 2 flat, 4 without perspective, 0 smooth.
constexpr uint32_t INTERPOLATION_FLAT = 2;
constexpr uint32_t INTERPOLATION_NO_PERSPECTIVE = 4;

// The first word of a SPIR-V module.
constexpr uint32_t SPIRV_MAGIC = 0x07230203;

// Symbols that no other flag describes are active with this bit.
constexpr uint32_t SYMBOL_FLAG_ACTIVE = 0x1;
// A GLES input or output whose location was given, not chosen.
constexpr uint32_t GLES_SYMBOL_LOCATION = 0x02;
// A GLES uniform the stage reads from its uniform storage.
constexpr uint32_t GLES_SYMBOL_STORED = 0x10;
// A GLES value's precision: the precision flag of its flag word, and the
// precision (1 low, 2 medium, 3 high) in the flag word's bits 24 and 25,
// which the container reader gives the symbol's (or structure member's)
// scalar as its tag.  The link compares the tags of a uniform several
// stages declare, and of a varying both stages declare with a precision.
// A uniform carries its precision declared or by default; a varying only
// the precision its declaration names, and a structure or block varying
// carries the flag alone when a member names one (the members carry their
// own in the member's flag word).
constexpr uint32_t GLES_SYMBOL_PRECISION = 0x20;
constexpr uint32_t GLES_PRECISION_SHIFT = 24;
constexpr uint32_t GLES_PRECISION_MASK = 3;
// A block member that is an array of no declared size (a storage block's
// last member): its array record, which the reader builds, has length 0.
constexpr uint32_t GLES_MEMBER_UNSIZED = 0x100;

// The semantics of a variable decorated with a SPIR-V BuiltIn, as a stage
// reads it (input) or writes it (output).
uint32_t BuiltinSemantics(uint32_t builtin, bool output = false);
// Whether an input of these semantics is a vertex system value.
bool IsVertexSystemValue(uint32_t semantics);

// Uniform-table index of push constants in the packed location word.
constexpr uint32_t URT_PUSH_CONSTANTS = 1;

// A member of a GLES interface block.
struct BlockMember {
    uint32_t offset = 0;
    uint32_t flags = 0;
    uint32_t location = 0xFFFF;
    uint32_t typeCode = 0;
    uint32_t baseKind = 0;
    uint32_t componentCount = 0;
    uint32_t auxQualifier = 0;
    uint32_t arrayLength = 0;
    // The levels of an array of arrays above arrayLength (the innermost),
    // outermost first; empty for a single level.
    std::vector<uint32_t> outerLengths;
    uint32_t columns = 0;  // a matrix member: its column count (its rows are componentCount)
    bool rowMajor = false;
    uint32_t matrixStride = 0;  // a matrix member: bytes from one of its vectors to the next
    // An array of scalars or vectors: bytes from one element of its
    // innermost level to the next, where the layout spaces them wider
    // than the element; 0 when they lie back to back.
    uint32_t arrayStride = 0;
    std::string name;
    // A member of structure kind (GLES): its members, listed after it, its
    // type name (empty for an anonymous structure) and its byte size.
    std::vector<BlockMember> members;
    std::string typeName;
    uint32_t byteSize = 0;
};

struct Symbol {
    std::vector<BlockMember> members;  // GLES interface blocks and structure varyings
    uint32_t list = 0;
    uint32_t flags = 0;
    uint32_t semantics = 0;
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t explicitOffset = 0;
    uint32_t location = 0xFFFFFFFFu;
    uint32_t ioLocation = 0xFFFF;
    uint32_t baseKind = 0;
    uint32_t componentCount = 0;
    uint32_t auxQualifier = 0;
    uint32_t arrayLength = 0;  // 0: not an array; the innermost level of an array of arrays
    // The levels of a GLES array of arrays above arrayLength, outermost
    // first; empty for a single level.
    std::vector<uint32_t> outerLengths;
    uint32_t byteSize = 0;     // bytes of a block or a GLES structure, 0 when unknown
    uint32_t columns = 0;      // GLES matrices: 2 to 4 columns of componentCount rows
    uint32_t samplerWord = 0;  // GLES images: format and access (cmpbe_chunk_scalar::sampler_word)
    std::string name;
    // A GLES block's instance name; empty when the block has none.
    std::string instanceName;
    // A GLES structure's type name (empty for an anonymous structure).
    std::string typeName;
    // Built-ins the compiler adds carry a value for the driver: one
    // decoration value and the words of an initial value.
    bool carriesValue = false;
    uint32_t decorationValue = 0;
    std::vector<uint32_t> initialValue;
    // GLES inputs and outputs a tessellation or geometry stage reads from
    // or writes to memory: four words per range (component offset, varying
    // slot, size in 4-byte units, range kind) and the usage flag word.
    std::vector<uint32_t> ranges;
    uint32_t rangeFlag = 0;
};

// The elements of a symbol or member over all its array levels (1 for no
// array).
template <typename T>
uint64_t ElementCount(const T& s)
{
    uint64_t count = s.arrayLength != 0 ? s.arrayLength : 1;
    for (uint32_t length : s.outerLengths) {
        count *= length != 0 ? length : 1;
    }
    return count;
}

struct Relocation {
    uint32_t symbolIndex = 0;
    uint32_t sourceOffset = 0;
    uint32_t rmuOffset = 0;
    uint32_t size = 0;
};

// Transform-feedback buffers a stage can write.
constexpr uint32_t MAX_XFB_BUFFERS = 4;

// A geometry stage's execution modes in the geometry record's codes:
// input 1 points, 2 lines, 3 lines with adjacency, 4 triangles, 6
// triangles with adjacency; output 1 points, 2 line strip, 3 triangle strip.
struct GeometryModes {
    uint32_t inputPrimitive = 1;
    uint32_t outputPrimitive = 1;
    uint32_t maxOutputVertices = 0;
    uint32_t invocations = 1;
};

// The tessellation layouts of a stage, in the codes of the compiler's mode
// record: primitive mode 1 isolines, 2 triangles, 3 quads; spacing 1 equal,
// 2 fractional even, 3 fractional odd; vertex order 1 counter-clockwise,
// 2 clockwise; 0 where the stage declares none.
struct TessModes {
    uint32_t primitiveMode = 0;
    uint32_t spacing = 0;
    uint32_t vertexOrder = 0;
    uint32_t pointMode = 0;
    uint32_t outputVertices = 0;
};
constexpr uint32_t TESS_PRIMITIVE_ISOLINES = 1;
constexpr uint32_t TESS_PRIMITIVE_TRIANGLES = 2;
constexpr uint32_t TESS_PRIMITIVE_QUADS = 3;
constexpr uint32_t TESS_ORDER_CCW = 1;
constexpr uint32_t TESS_ORDER_CW = 2;

// An output of a tessellation-control stage that the code only copies from
// an input, element for element of the invocation's own control point.
struct PassThrough {
    std::string outputName;
    uint32_t outputLocation = 0;
    std::string inputName;
    uint32_t inputLocation = 0;
};

struct Reflection {
    uint32_t stage = 0;  // cmpbe_v2_stage
    GeometryModes geometry;  // a geometry stage's only
    TessModes tess;
    std::vector<PassThrough> passThrough;
    uint32_t localSize[3] = {1, 1, 1};
    bool discards = false;        // the code can discard a fragment
    std::vector<Symbol> symbols;  // every list, each in its own order
    // A stage that captures its outputs (vertex, tessellation evaluation or
    // geometry): bit b for each buffer it writes, with its declared stride.
    uint32_t xfbBufferMask = 0;
    uint32_t xfbStrides[MAX_XFB_BUFFERS] = {};
    // Bytes of each invocation's private arrays (function-local and
    // module-private), which the code keeps in thread-local storage.
    uint32_t privateBytes = 0;
};

// Descriptor index of (set, binding) in the set's memory, or the binding
// itself when the caller gave no layout.
using MemoryLocationFn = uint32_t (*)(const void* user, uint32_t set, uint32_t binding);

// Reads the interface of the entry point named entry (any when null) of a
// module whose execution model belongs to stage.  False when the words do
// not form such a module (the caller validated them first) or name
// something this front end does not take.  Specialization constants take
// the values of specialization (a VkSpecializationInfo, or null).
bool ReflectSpirv(const uint32_t* words, size_t count, const char* entry, uint32_t stage, Reflection& out,
                  MemoryLocationFn location, const void* user, const void* specialization = nullptr);

// Validates a SPIR-V module for Vulkan 1.2.
bool ValidateSpirv(const uint32_t* words, size_t count);

// GLSL (ES or desktop, by its #version) to SPIR-V for the given stage.
// A fragment text may call the tile reads (tileSampleLoad<layout>);
// readsTile, when given, tells whether the code calls one.
bool GlslToSpirv(const char* text, size_t length, uint32_t stage, std::vector<uint32_t>& words,
                 bool* readsTile = nullptr);
// Checks GLSL ES source (any version, OpenGL ES semantics) for the given
// stage with the GLSL front end alone; false with the front end's message
// in log when it is rejected.
bool CheckGlslEs(const char* text, size_t length, uint32_t stage, std::string& log);

// What a GLES link reads of a checked stage besides its symbols: the
// compute local size (when declared) and the tessellation layouts.
// A constant-folding program in the container's flat form: the program's
// operations first (topCount of them, in order), the operations of their
// sub-expressions behind them, and the leaves.  An operand reference is 0
// for none, FOLDING_REF_OP | index or FOLDING_REF_LEAF | index.
constexpr uint32_t FOLDING_REF_OP = 1u << 24;
constexpr uint32_t FOLDING_REF_LEAF = 2u << 24;
constexpr uint32_t FOLDING_REF_INDEX = FOLDING_REF_OP - 1;

struct FoldingLeaf {
    uint32_t kind = 0;
    uint32_t stride = 0;
    uint32_t components = 0;
    uint32_t elementWords = 0;
    uint32_t values[4] = {};
    uint32_t offset = 0;
    uint32_t idAdjust = 0;
    uint32_t symbol = 0;
    uint32_t symbolOffset = 0;
};

struct FoldingOp {
    uint32_t code = 0;
    uint32_t subCode = 0;
    uint32_t components = 0;
    uint32_t operands[3] = {};
};

struct FoldingProgram {
    uint32_t outputBase = 0;
    uint32_t topCount = 0;
    std::vector<FoldingOp> ops;
    std::vector<FoldingLeaf> leaves;
};

// The shader language word of a GLSL ES stage: one bit per language
// version, so that the driver can tell ES 1.00 (whose attribute and
// invariance rules differ) from the later versions.
constexpr uint32_t LANGUAGE_ES_100 = 1;
// Built-ins a stage declares invariant (GlesStageFacts::invariantBuiltins).
constexpr uint32_t INVARIANT_POSITION = 0x1;
constexpr uint32_t INVARIANT_POINT_SIZE = 0x2;
constexpr uint32_t INVARIANT_FRAG_COORD = 0x4;
constexpr uint32_t INVARIANT_POINT_COORD = 0x8;
constexpr uint32_t INVARIANT_FRONT_FACING = 0x10;
constexpr uint32_t LANGUAGE_ES_300 = 2;
constexpr uint32_t LANGUAGE_ES_310 = 4;
constexpr uint32_t LANGUAGE_ES_320 = 8;

struct GlesStageFacts {
    uint32_t language = LANGUAGE_ES_100;
    uint32_t localSizeDeclared = 0;
    uint32_t localSize[3] = {1, 1, 1};
    uint32_t primitiveMode = 0;  // 0 none, 1 isolines, 2 triangles, 3 quads
    uint32_t spacing = 0;        // 0 none, 1 equal, 2 fractional even, 3 fractional odd
    uint32_t vertexOrder = 0;    // 0 none, 1 ccw, 2 cw
    uint32_t pointMode = 0;
    uint32_t outputVertices = 0;
    GeometryModes geometry;  // a geometry stage's only
    uint32_t wlsSize = 0;  // a compute stage's work-group local bytes
    uint32_t privateBytes = 0;  // Reflection::privateBytes
    // A GLSL ES 1.00 fragment stage's render targets written through
    // gl_FragColor (target 0) and gl_FragData[n] (target n), one bit each.
    // They are no symbols of the stage: the language's built-ins are no
    // program resources.
    uint32_t builtinColourTargets = 0;
    // A fragment stage whose code writes its depth output.
    bool writesDepth = false;
    // A fragment stage whose code reads the colour its targets hold
    // (framebuffer fetch).
    bool loadsTile = false;
    // The advanced blend equations a fragment stage's blend_support
    // qualifiers name, as its control record carries them
    // (cmpbe_chunk_GLES_FCTL); 0 when it names none.
    uint32_t blendSupport = 0;
    // The built-ins the stage declares invariant (INVARIANT_* bits):
    // GLSL ES 1.00 lets a fragment stage's gl_FragCoord and gl_PointCoord
    // be invariant only where the vertex stage's gl_Position and
    // gl_PointSize are, which the link compares.
    uint32_t invariantBuiltins = 0;
    // The stage's symbols as the GLES link reads them (GLES records: see
    // gles/cpom/link/cpom_gather.h): default-block uniforms of basic and matrix
    // types and arrays of them, samplers, images, uniform blocks (an array of
    // blocks as one symbol) with members of basic types, the user inputs
    // and outputs (matrices among them, one location per column, and
    // structures of basic members, one location per member), and a vertex
    // stage's position.  Other structures and matrix members are not
    // listed.
    std::vector<Symbol> symbols;
    // A control stage's outputs it only copies from an input.
    std::vector<PassThrough> passThrough;
    // The uniform-only expressions of the stage the compiler folds: one
    // program whose results follow the default-block uniforms.
    std::vector<FoldingProgram> folding;
};

// Which of the shading-language extensions the front end knows
// (CMPBE_GLES_SHADER_EXTENSIONS) the GL context offers; without a list
// (given false) the front end's own answers stand.
struct GlesExtensionOffer {
    bool given = false;
    uint64_t offered = 0;  // bit i: row i
};
// The offer two option words carry (CMPBE_OPTION_GLES_EXTENSIONS_*).
GlesExtensionOffer GlesExtensionOfferOf(uint32_t low, uint32_t high);

// CheckGlslEs with the stage's facts, for a stage of a link: a stage
// without main is refused.  strings, when given, splits the text into the
// shader's source strings by their lengths (which add up to length); the
// text is one string without it.
bool CheckGlslEsFacts(const char* text, size_t length, uint32_t stage, std::string& log, GlesStageFacts& facts,
                      const std::vector<size_t>* strings = nullptr, const GlesExtensionOffer& offer = {});
// The same for a single compile (linking false), which keeps a stage
// without main: only its link fails.
bool CheckGlslEsStage(const char* text, size_t length, uint32_t stage, bool linking, std::string& log,
                      GlesStageFacts& facts, const std::vector<size_t>* strings = nullptr,
                      const GlesExtensionOffer& offer = {});

}  // namespace Compiler

#endif
