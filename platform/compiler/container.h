// The compiler's container: the bytes a compile returns and the chunk
// reader turns back into records.
//
// Layout (all words 32-bit little-endian):
//   header  "DBS2", version (1), total byte size, stage id, chunk count
//   chunks  each: a 4-byte tag, the payload's byte length, the payload
//           padded with zeros to a multiple of 4
// Chunks:
//   "STGE"  once, first: local size x, y, z, register count, EBIN flags,
//           then (optional) the work-register figure of a stage the driver
//           installs without a link (the fixed-function stages), which the
//           reader puts into the executable's total size (0: none),
//           then (only when not 0) the thread-local storage bytes
//   "VERS"  once, second (optional): the four binary version words and
//           the shader language word
//   "GLSF"  once, third (optional; GLES link compiles): local size
//           declared, local size x, y, z, tessellation primitive mode,
//           spacing, vertex order, point mode, output vertex count.  A
//           compute stage whose local size was not declared reads with no
//           work-group size record.
//   "GLSC"  once, after the facts (optional; GLES fragment stages that
//           write built-in colour outputs): their render targets, one bit
//           each
//   "GLBS"  once, after the facts (optional; GLES fragment stages with
//           blend_support qualifiers): the equations they name, in the
//           bits of the fragment control record (cmpbe_chunk_GLES_FCTL)
//   "TESM"  once, third (optional; tessellation stages of a Vulkan
//           compile, in place of the facts chunk): primitive mode, spacing,
//           vertex order, point mode, output vertex count, in the codes of
//           the mode record (TessModes)
//   "SYMB"  one per symbol, in list order: list, flags, semantics, set,
//           binding, explicit offset, location, io location, base kind,
//           component count, aux qualifier, array length, byte size, name
//           length, then the name's bytes.  A GLES structure's byte
//           size is its size word (a sampler structure's, its slots).
//   "STYP"  right after a structure symbol (kind 6 with members), which
//           must carry it: the length of the structure's type name (0 for
//           an anonymous structure), then the name's bytes; right after a
//           structure member, in a two-word form: the name's length, the
//           structure's byte size, then the name's bytes
//   "ADIM"  just before a symbol or member that is an array of arrays
//           (GLES uniforms, samplers, images and storage blocks, and their
//           members; optional): the count of levels above the innermost
//           (1 to 7), then each one's length, outermost first.  The symbol's
//           or member's own array length is the innermost level's.  Each
//           length is 1 to 65535 and all levels together hold at most 65536
//           elements; only a member flagged as of no declared size has, and
//           must have, length 0 at its outermost level (its own length is
//           then its innermost level's, not 0)
//   "SPLN"  right after a sampler symbol of the samplers list (optional;
//           the stand-in writes none): the four words of its plane record,
//           {kind, level, relocation id, word}, carried unchanged; the
//           reader hangs them on the sampler's innermost type
//   "SVAL"  right after the symbol it belongs to (optional): the value of
//           the symbol's one decoration, the word count of its initial
//           value (at most 64), then those words
//   "MEMB"  one per member after its symbol (GLES interface blocks, and
//           structures, whose symbol has kind 6): offset (of a structure
//           varying's member, its location inside the structure; of a
//           uniform structure's, its byte offset; of a sampler
//           structure's, its slot), flags, location (0xFFFF for none; a
//           member of an interface block declared with one sets the
//           location flag, 0x02, which a structure's members never do),
//           type code, base kind (1 to 4, 5 for a sampler, or 6 for a
//           member that is a structure), component count (a structure member's: how many
//           members it has), aux qualifier (a sampler's type code), array
//           length, name length, then the name's bytes.  A structure
//           member's type chunk and its members (each with its own chunks)
//           follow it at once.  A structure of the samplers list (the
//           samplers of a uniform structure, whose values are a structure
//           of the same name among the uniforms) holds samplers and
//           structures only, every other structure values and structures
//   "SRNG"  after its symbol's other chunks (optional; GLES inputs and
//           outputs a tessellation or geometry stage reads or a stage before
//           it writes in memory): the usage flag word, the range count (1 to
//           64), then per range its component offset, varying slot, size in
//           4-byte units and range kind (8 for the varying slot)
//   "RLOC"  one per relocation: symbol index (into the uniforms), source
//           offset, register-table byte offset, byte count
//   "VEXE"  once, before the code (optional; vertex and tessellation-
//           evaluation stages of a Vulkan compile, and GLES vertex stages
//           linked to write their outputs to memory): the variant key of
//           each executable the stage runs as (the binning and the rendering
//           program; the evaluation program and its rendering program).  Each executable
//           shares the code, the relocations and the register figures; each
//           reads every located input of the inputs list
//   "PTHR"  one per output a tessellation-control stage only copies from
//           an input (optional): output location, input location, output
//           name length, input name length, then the two names' bytes; the
//           reader lists them on the executable (cmpbe_chunk_PTHL)
//   "GEXT"  once, right after the geometry chunk "GEOM" of a geometry
//           stage (optional; the stand-in writes none): the stage's extra
//           record, three words and a 16-bit value in a fourth word
//           (above 0xFFFF is refused); the reader points the geometry
//           record's extra field at it
//   "FVAR"  once, before the code (optional; GLES fragment stages of a link
//           that asks for the filtered executable): the ten words of that
//           executable's advanced-filter record (cmpbe_chunk_CATF).  The
//           reader lists a second executable after the plain one: the same
//           code, records and figures, its variant key 0x2000000 and that
//           record
//   "BJMP"  once, before the code (optional; GLES fragment stages whose
//           code writes a colour target, of a link that asks for the
//           filtered executable, as an application's program's link
//           does): the jump slots the code
//           ends in, one per target it writes, through which it reaches
//           the targets' blend shaders: the bytes between slots (a nonzero
//           multiple of 8), the first slot's offset from the start of the
//           code (a multiple of 8) and the targets with a slot (bits 0-7,
//           every one a target the code writes).  The reader lists, after
//           each executable of key k, the ones the GLES draw path picks by
//           key: k|2 and k|6 (the jumps, without and with the depth source
//           bit; both carry the record) and k|4 (the depth source bit
//           alone, no jumps).  Each shares the code, the records and the
//           figures.  The stand-in's code holds no instructions, so its
//           slots lie right after the code, 8 bytes apart.  Such a stage
//           also declares the uniform "gl_orvanta_bs_start_rt_0" (two
//           four-word vectors after its other default-block uniforms), the
//           eight jump distances the driver sets per draw
//   "CODE"  once, last: the code.  There is no GPU instruction set behind
//           this compiler: the code is the validated SPIR-V module the
//           stage came from, which also makes it valid input again.
// Reading builds the records the drivers read from these chunks.  A
// fragment stage's varying record (EBIN@208) takes the GLES driver's layout
// (cmpbe_chunk_GLES_VARY) when the container is a GLES compile's (a facts
// chunk, or code that is not SPIR-V) and libkrel's (cmpbe_chunk_VARY)
// otherwise; the container's bytes are the same either way.
// The blend generator's container has stage 0 and its code is the hashed
// part of the blend state (its first 36 bytes).  Its "STGE" chunk carries a
// register figure and flags read off that state, and the reader puts the
// figure into the executable's total size:
//   registers  4 for the source colour; 4 more when the blend reads the
//              destination (a destination factor other than ZERO, or a
//              colour equation of MIN, MAX or above); 4 more when a
//              factor reads the blend constants (operand 5 or 6); 8 more
//              for an advanced colour equation (5 and above)
//   flags      0x200 (half rate) for an advanced colour equation
#ifndef PLATFORM_COMPILER_CONTAINER_H
#define PLATFORM_COMPILER_CONTAINER_H

#include <cstdint>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/spirv_reflect.h"

namespace Compiler {

constexpr uint32_t CONTAINER_VERSION = 1;
constexpr uint32_t CONTAINER_HEADER_SIZE = 20;
constexpr uint32_t CONTAINER_STAGE_BLEND = 0;
// Bounds a container must keep; a larger count is refused unread.
constexpr uint32_t CONTAINER_MAX_CHUNKS = 1u << 16;
constexpr uint32_t CONTAINER_MAX_NAME = 1024;

// The binary version words and shader language a compile writes.
constexpr uint32_t DEFAULT_VERSION_WORDS[CMPBE_VERSION_WORD_COUNT] = {1, 0, 1, 1};
constexpr uint32_t DEFAULT_LANGUAGE = 1;
// The words of a GLES link compile: the hardware generation the GLES
// driver's link accepts.
constexpr uint32_t GLES_VERSION_WORDS[CMPBE_VERSION_WORD_COUNT] = {14, 0, 1, 0};

// The GLES symbols' storage: block number in the location's top bits, one
// vec4 slot per element; block symbols are of this kind.
constexpr uint32_t GLES_BLOCK_SHIFT = 28;
constexpr uint32_t GLES_OFFSET_MASK = 0x0FFFFFFF;
constexpr uint64_t GLES_SLOT_BYTES = 16;
constexpr uint32_t GLES_KIND_BLOCK = 10;
// A structure symbol's storage is its size word, each element.
constexpr uint32_t GLES_KIND_STRUCT = 6;
// Samplers and images (by their type code) are of this kind.
constexpr uint32_t GLES_KIND_SAMPLER = 5;

// The components a stage holds live: a four-component register for each
// input and output it lists, at least one register, within the 16-bit
// field the executable keeps it in.
uint32_t WorkRegisterFigure(uint32_t listedRegisters);

struct ContainerStage {
    Reflection reflection;
    uint32_t version[CMPBE_VERSION_WORD_COUNT] = {DEFAULT_VERSION_WORDS[0], DEFAULT_VERSION_WORDS[1],
                                                  DEFAULT_VERSION_WORDS[2], DEFAULT_VERSION_WORDS[3]};
    uint32_t language = DEFAULT_LANGUAGE;
    bool hasFacts = false;
    GlesStageFacts facts;
    std::vector<Relocation> relocations;
    uint32_t registerCount = 0;
    uint32_t flags = 0;
    // Components the code holds live (0: the stage carries no figure).
    uint32_t workRegisters = 0;
    const uint8_t* code = nullptr;
    uint32_t codeSize = 0;
    // The executables a vertex stage runs as, by variant key; empty for one
    // plain executable.
    std::vector<uint32_t> vertexExecutables;
    // A GLES fragment stage's filtered executable and the words of its
    // filter record.
    bool filteredExecutable = false;
    uint32_t filterRecord[sizeof(cmpbe_chunk_CATF) / sizeof(uint32_t)] = {};
    // A GLES fragment stage's render targets that get a jump slot to their
    // blend shader (0: the stage lists no blend-jump executables).
    uint32_t blendJumpTargets = 0;
};

// Executable flags of a fragment stage: its code reads the tile, its code
// can discard, and it writes the fragment's depth (the depth the tests use
// comes from the shader).
constexpr uint32_t FRAGMENT_FLAG_LOAD_TILE = 0x1;
constexpr uint32_t FRAGMENT_FLAG_PIXEL_KILL = 0x2;
constexpr uint32_t FRAGMENT_FLAG_WRITES_DEPTH = 0x8;

// The filtered executable of a fragment stage: the variant the GLES
// driver draws with when its filter record allows it.
constexpr uint32_t FRAGMENT_EXECUTABLE_FILTERED = 0x2000000;

// Key bits of a fragment stage's blend-jump executables: the one with the
// jump slots, the one that takes its depth from the depth source.
constexpr uint32_t FRAGMENT_EXECUTABLE_BLEND_JUMPS = 0x2;
constexpr uint32_t FRAGMENT_EXECUTABLE_DEPTH_SOURCE = 0x4;
// Bytes between the stand-in's jump slots: one 8-byte jump each.
constexpr uint32_t BLEND_SLOT_DISTANCE = 8;

// The executables of a vertex stage: binning and rendering (a Vulkan
// compile lists them in that order).
constexpr uint32_t VERTEX_EXECUTABLE_BINNING = 0x80000;
constexpr uint32_t VERTEX_EXECUTABLE_RENDERING = 0x200000;
// The binning program of a vertex stage that captures its outputs into
// transform-feedback buffers.
constexpr uint32_t VERTEX_EXECUTABLE_BINNING_XFB = 0x10000;
// The binning program of a vertex stage whose outputs a tessellation or
// geometry stage reads from memory: it writes them there.
constexpr uint32_t VERTEX_EXECUTABLE_BINNING_PULL = 0x4000;
// One of each kind a vertex stage can carry: the plain one, rendering,
// binning, binning with capture, the second rendering kind and the one of
// the tessellation and geometry passes.
constexpr uint32_t MAX_VERTEX_EXECUTABLES = 6;
// The executables of a tessellation-evaluation stage of a Vulkan compile:
// the evaluation program whose results a rendering program reads, and that
// rendering program.
constexpr uint32_t TESS_EVAL_EXECUTABLE_WITH_RVS = 0x100000;
constexpr uint32_t TESS_EVAL_EXECUTABLE_RVS = 0x800000;
// The evaluation program of a stage that captures its outputs into
// transform-feedback buffers; the rendering program accompanies it too.
constexpr uint32_t TESS_EVAL_EXECUTABLE_XFB = 0x20000;

// Appends the container of one stage to out.
void WriteContainer(const ContainerStage& stage, std::vector<uint8_t>& out);

// True when the bytes begin with a container header of this version whose
// total size fits; the stage id goes to stage.
bool PeekContainer(const uint8_t* data, uint64_t size, uint32_t& stage);

// The code chunk of a container: true with its bytes when the container's
// header and chunks fit.
bool ContainerCode(const uint8_t* data, uint64_t size, const uint8_t*& code, uint32_t& length);

// Builds the record tree from a container, every block from allocate.
// Returns 0, or a non-zero code with a message sent through report.
int ReadContainer(const uint8_t* data, uint32_t size, cmpbe_chunk_alloc_fn allocate, void* user,
                  cmpbe_chunk_message_fn report, cmpbe_chunk_DBS2** root);

}  // namespace Compiler

#endif
