// The chunk reader and the SPIR-V front end take untrusted bytes: hostile
// containers and modules are refused without a crash, a read past the end
// or a leak (the sanitizer build checks the last two), and a bounded
// random-mutation run covers what the hand-made cases miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/spirv_reflect.h"
#include "platform/compiler/tests/compiler_test_support.h"
#include "umd/utils/testsupport/probe_shaders.h"

namespace {

using CompilerTests::Arena;
using CompilerTests::CompileOne;
using CompilerTests::ReadTree;

constexpr uint32_t kHeaderSize = 20;

std::vector<uint8_t> ProbeContainer()
{
    std::vector<uint8_t> container;
    EXPECT_TRUE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                           CMPBE_V2_STAGE_COMPUTE, container));
    return container;
}

void PutWordAt(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    memcpy(bytes.data() + at, &value, 4);
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The byte offset of the first chunk with the tag at or after `from`, 0
// when there is none.
size_t ChunkFrom(const std::vector<uint8_t>& image, const char* tag, size_t from)
{
    for (size_t at = kHeaderSize; at + 8 <= image.size();) {
        const uint32_t length = WordAt(image, at + 4);
        if (at >= from && memcmp(image.data() + at, tag, 4) == 0) {
            return at;
        }
        at += 8 + ((length + 3) & ~3u);
    }
    return 0;
}

// The head of the first chunk of the tag, 0 when the image has none.
size_t ChunkAt(const std::vector<uint8_t>& image, const char* tag)
{
    return ChunkFrom(image, tag, 0);
}

// The offset just past the chunk that starts at `at`.
size_t AfterChunk(const std::vector<uint8_t>& image, size_t at)
{
    return at + 8 + ((WordAt(image, at + 4) + 3) & ~3u);
}

// The head of the first chunk of the tag at or after `from` whose bytes
// `match` takes, 0 when none is.
template <typename Match>
size_t ChunkWhere(const std::vector<uint8_t>& image, const char* tag, Match match, size_t from = 0)
{
    for (size_t at = ChunkFrom(image, tag, from); at != 0; at = ChunkFrom(image, tag, at + 8)) {
        if (match(at)) {
            return at;
        }
    }
    return 0;
}

// The first member record of that name at or after `from`, 0 when there
// is none.
size_t MemberChunk(const std::vector<uint8_t>& image, const char* name, size_t from = 0)
{
    const size_t length = strlen(name);
    const auto named = [&](size_t at) {
        return WordAt(image, at + 4) == 9 * 4 + length && memcmp(image.data() + at + 8 + 36, name, length) == 0;
    };
    return ChunkWhere(image, "MEMB", named, from);
}

// Expects the image's bytes from `at` on to be `bytes`.
template <typename Bytes>
void ExpectBytesAt(const std::vector<uint8_t>& image, size_t at, const Bytes& bytes)
{
    const size_t size = std::size(bytes);
    ASSERT_LE(at + size, image.size());
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(at),
                                   image.begin() + static_cast<ptrdiff_t>(at + size)),
              std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
}

// The image with the word at byte offset `at` set to `value`.
std::vector<uint8_t> WithWord(const std::vector<uint8_t>& image, size_t at, uint32_t value)
{
    std::vector<uint8_t> out = image;
    PutWordAt(out, at, value);
    return out;
}

// The image with one more chunk {tag, the words} at byte offset `at`, its
// total size and chunk count raised to match.
std::vector<uint8_t> WithChunk(const std::vector<uint8_t>& image, size_t at, const char* tag,
                               const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> chunk(8 + 4 * words.size());
    memcpy(chunk.data(), tag, 4);
    const uint32_t length = static_cast<uint32_t>(4 * words.size());
    memcpy(chunk.data() + 4, &length, 4);
    if (!words.empty()) {
        memcpy(chunk.data() + 8, words.data(), length);
    }
    std::vector<uint8_t> out = image;
    out.insert(out.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
    PutWordAt(out, 8, static_cast<uint32_t>(out.size()));
    PutWordAt(out, 16, WordAt(image, 16) + 1);
    return out;
}

// The image without the chunk that starts at `at`, its total size and
// chunk count lowered to match.
std::vector<uint8_t> WithoutChunk(const std::vector<uint8_t>& image, size_t at)
{
    std::vector<uint8_t> out = image;
    out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(AfterChunk(image, at)));
    PutWordAt(out, 8, static_cast<uint32_t>(out.size()));
    PutWordAt(out, 16, WordAt(image, 16) - 1);
    return out;
}

// What the reader must make of an image.
enum class Verdict {
    kRefused,  // no tree and an error code
    kRead,     // a tree
};

// An image made from a good one by one mutation, named by what it does,
// with the reader's verdict on it.
struct Mutant {
    const char* what;
    std::vector<uint8_t> image;
    Verdict verdict = Verdict::kRefused;
};

// Reads each mutant alone and checks its verdict.
template <size_t N>
void ExpectVerdicts(const Mutant (&mutants)[N])
{
    for (const Mutant& m : mutants) {
        SCOPED_TRACE(m.what);
        Arena arena;
        int code = 0;
        const cmpbe_chunk_DBS2* root = ReadTree(m.image, arena, &code);
        if (m.verdict == Verdict::kRead) {
            EXPECT_NE(root, nullptr);
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_EQ(root, nullptr);
            EXPECT_NE(code, 0);
        }
    }
}

// Bounded random mutations of one word of a good image from byte `from`
// on, each set to one of `specials` or to a random value; `touch` walks
// the tree of every mutant the reader takes, so that a bad pointer shows.
template <size_t N, typename Touch>
void TouchEachReadMutant(const std::vector<uint8_t>& good, size_t from, uint32_t seed, int rounds,
                         const uint32_t (&specials)[N], Touch touch)
{
    std::mt19937 random(seed);
    for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
        std::vector<uint8_t> bytes = good;
        const size_t at = (from + random() % (bytes.size() - from)) & ~size_t(3);
        const uint32_t any = static_cast<uint32_t>(random());
        const size_t pick = random() % (N + 1);
        PutWordAt(bytes, at, pick < N ? specials[pick] : any);
        Arena arena;
        const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        if (root != nullptr) {
            touch(*root);
        }
    }
}

// A stage's image and the tree the reader made of it, which lives as long
// as this does; a test asserts Read() before it looks at the tree.
struct ReadStage {
    explicit ReadStage(std::vector<uint8_t> bytes)
        : image(std::move(bytes)), root(image.empty() ? nullptr : ReadTree(image, arena))
    {
    }
    ReadStage(const ReadStage&) = delete;
    ReadStage& operator=(const ReadStage&) = delete;

    ::testing::AssertionResult Read() const
    {
        if (image.empty()) {
            return ::testing::AssertionFailure() << "the stage did not compile";
        }
        if (root == nullptr) {
            return ::testing::AssertionFailure() << "the reader refused the stage's image";
        }
        return ::testing::AssertionSuccess();
    }

    const std::vector<uint8_t> image;
    Arena arena;
    cmpbe_chunk_DBS2* const root;
};

TEST(CompilerContainerReader, ReadsTheProbeFromArenaBlocksOnly)
{
    const std::vector<uint8_t> container = ProbeContainer();
    Arena arena;
    int code = -1;
    ASSERT_NE(ReadTree(container, arena, &code), nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_GT(arena.Blocks(), 0u);

    // Each allocation failing in turn fails the read, never a crash.
    const size_t blocks = arena.Blocks();
    for (size_t fail = 0; fail < blocks; ++fail) {
        SCOPED_TRACE(fail);
        Arena failing;
        failing.FailAfter(fail);
        EXPECT_EQ(ReadTree(container, failing, &code), nullptr);
        EXPECT_NE(code, 0);
    }
}

TEST(CompilerContainerReader, RefusesHostileContainers)
{
    const std::vector<uint8_t> good = ProbeContainer();
    ASSERT_GT(good.size(), kHeaderSize + 28);
    // The stage chunk comes first: tag at 20, length at 24, payload at 28.
    const Mutant words[] = {
        {"bad magic", WithWord(good, 0, 0x32534244 ^ 1)},
        {"other version", WithWord(good, 4, 2)},
        {"total size past the end", WithWord(good, 8, 0x7FFFFFFF)},
        {"total size short", WithWord(good, 8, kHeaderSize)},
        {"unknown stage", WithWord(good, 12, 99)},
        {"blend stage with symbols", WithWord(good, 12, 0)},
        {"huge chunk count", WithWord(good, 16, 0xFFFFFFFF)},
        {"chunk count short", WithWord(good, 16, 2)},
        {"bad tag", WithWord(good, kHeaderSize, 0x58585858)},
        {"length past the end", WithWord(good, kHeaderSize + 4, 0xFFFFFFF0)},
        {"length wraps", WithWord(good, kHeaderSize + 4, 0xFFFFFFFF)},
        {"huge register count", WithWord(good, kHeaderSize + 8 + 12, 0x7FFFFFFF)},
    };
    ExpectVerdicts(words);
    // Every truncation.
    for (size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(size));
        Arena arena;
        EXPECT_EQ(ReadTree(bytes, arena), nullptr);
    }
}

TEST(CompilerContainerReader, RefusesRecordsThatPointOutOfRange)
{
    const std::vector<uint8_t> good = ProbeContainer();
    // Find the relocation chunk and the first symbol chunk by tag.
    ASSERT_NE(ChunkAt(good, "RLOC"), 0u);
    ASSERT_NE(ChunkAt(good, "SYMB"), 0u);
    const size_t relocation = ChunkAt(good, "RLOC") + 8;
    const size_t symbol = ChunkAt(good, "SYMB") + 8;
    const Mutant words[] = {
        {"relocation symbol past the uniforms", WithWord(good, relocation, 2)},
        {"relocation past the register table", WithWord(good, relocation + 8, 20)},
        {"relocation run too long", WithWord(good, relocation + 12, 0x10000)},
        {"symbol list unknown", WithWord(good, symbol, 7)},
        {"symbol set too large", WithWord(good, symbol + 12, 256)},
        {"symbol binding too large", WithWord(good, symbol + 16, 0x10000)},
        {"component count too large", WithWord(good, symbol + 36, 5)},
        {"name longer than its chunk", WithWord(good, symbol + 52, 0x1000)},
        {"name length wraps", WithWord(good, symbol + 52, 0xFFFFFFFF)},
    };
    ExpectVerdicts(words);
}

TEST(CompilerContainerReader, NullArgumentsAreRefused)
{
    cmpbe_chunk_stream stream = {};
    const uint8_t byte = 0;
    EXPECT_NE(cmpbe_chunk_stream_init_for_read(nullptr, Arena::Allocate, 0, nullptr, &byte, 1), 0);
    EXPECT_NE(cmpbe_chunk_stream_init_for_read(&stream, nullptr, 0, nullptr, &byte, 1), 0);
    EXPECT_NE(cmpbe_chunk_stream_init_for_read(&stream, Arena::Allocate, 0, nullptr, nullptr, 1), 0);
    cmpbe_chunk_DBS2* root = nullptr;
    EXPECT_NE(cmpbe_chunk_read_DBS2(nullptr, &root), 0);
    EXPECT_NE(cmpbe_chunk_read_DBS2(&stream, &root), 0);
}

TEST(CompilerContainerReader, MessagesReachTheCaller)
{
    struct Reporting : Arena {
        int messages = 0;
    };
    std::vector<uint8_t> bytes = ProbeContainer();
    bytes[0] ^= 0xFF;
    Reporting reporting;
    cmpbe_chunk_stream stream = {};
    ASSERT_EQ(cmpbe_chunk_stream_init_for_read(
                  &stream, Arena::Allocate, 0,
                  [](void* user, int code, const char* text) {
                      EXPECT_NE(code, 0);
                      EXPECT_NE(text, nullptr);
                      ++static_cast<Reporting*>(user)->messages;
                  },
                  bytes.data(), static_cast<uint32_t>(bytes.size())),
              0);
    stream.user_data = &reporting;
    cmpbe_chunk_DBS2* root = nullptr;
    EXPECT_NE(cmpbe_chunk_read_DBS2(&stream, &root), 0);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(reporting.messages, 1);
}

// Bounded random mutations of a valid container and of valid SPIR-V: each
// mutant is read or compiled, and whatever comes back must be a tree whose
// every block came from the arena, or a refusal.
TEST(CompilerContainerReader, RandomMutationsAreReadOrRefused)
{
    const std::vector<uint8_t> good = ProbeContainer();
    std::mt19937 random(20261215);
    size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> bytes = good;
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0:
                bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(random());
                break;
            case 2:
                if (at + 4 <= bytes.size()) {
                    const uint32_t specials[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000, static_cast<uint32_t>(random())};
                    PutWordAt(bytes, at & ~size_t(3), specials[random() % 6]);
                }
                break;
            default:
                bytes.resize(at);
                break;
            }
            if (bytes.empty()) {
                break;
            }
        }
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        if (root != nullptr && root->compute != nullptr) {
            // Touch what the loaders read, so that a bad pointer shows.
            const cmpbe_chunk_CMMN& common = root->compute->common;
            for (uint32_t i = 0; i < common.ebin_count; ++i) {
                const cmpbe_chunk_EBIN& ebin = common.ebins[i];
                for (uint32_t r = 0; r < ebin.reloc_count; ++r) {
                    ASSERT_LT(ebin.relocs[r].symbol_index, common.uniforms.count);
                }
                volatile uint8_t sink = ebin.code_size ? ebin.code[ebin.code_size - 1] : 0;
                (void)sink;
            }
            ++accepted;
        }
    }
    // Some mutants land in names and padding and stay readable.
    EXPECT_GT(accepted, 0u);

    const std::vector<uint32_t> spirv(std::begin(TestSupport::kProbeComputeSpirv),
                                      std::end(TestSupport::kProbeComputeSpirv));
    for (int round = 0; round < 600; ++round) {
        std::vector<uint32_t> words = spirv;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = 1 + random() % (words.size() - 1);
            if (random() % 2 == 0) {
                words[at] ^= 1u << (random() % 32);
            } else {
                words[at] = static_cast<uint32_t>(random() % 3 == 0 ? 0xFFFFFFFF : random() % 64);
            }
        }
        if (random() % 8 == 0) {
            words.resize(1 + random() % words.size());
        }
        std::vector<uint8_t> container;
        if (CompileOne(words.data(), words.size() * 4, CMPBE_V2_STAGE_COMPUTE, container)) {
            Arena arena;
            EXPECT_NE(ReadTree(container, arena), nullptr);
        }
    }
}

}  // namespace

namespace {

// A symbol's value chunk is read only whole and right after its symbol,
// and a capture slot it names lies inside the register table (the first
// value is buffer 0's address slot, 8 bytes at offset 0 of a 20-byte
// table).
TEST(CompilerContainerReader, RefusesValueChunksThatDoNotFit)
{
    const char* const source =
        "#version 450\n"
        "layout(location = 0) in vec4 position;\n"
        "layout(location = 0, xfb_buffer = 0, xfb_offset = 0, xfb_stride = 16) out vec4 a;\n"
        "void main() { gl_Position = position; a = position; }\n";
    std::vector<uint8_t> good;
    ASSERT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_VERTEX, good));
    const size_t value = ChunkAt(good, "SVAL");
    ASSERT_NE(value, 0u);
    const Mutant words[] = {
        {"the compiled image", good, Verdict::kRead},
        {"initial words past the chunk", WithWord(good, value + 8 + 4, 2)},
        {"initial word count wraps", WithWord(good, value + 8 + 4, 0xFFFFFFFF)},
        {"chunk shorter than its header", WithWord(good, value + 4, 4)},
        {"capture slot past the register table", WithWord(good, value + 8, 16)},
        {"capture slot far past the register table", WithWord(good, value + 8, 0xFFFFFFFC)},
        // The last eight bytes of the table still hold an address.
        {"capture slot in the table's last eight bytes", WithWord(good, value + 8, 12), Verdict::kRead},
    };
    ExpectVerdicts(words);
}


// A GLES stage's image from the single compile.
std::vector<uint8_t> GlesImage(const char* source, uint32_t stage)
{
    const cmpbe_v2_spec_state gles = {};
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    cmpbe_v2_shader_info info = {};
    info.options = &options;
    cmpbe_v2_compilation_result* result = nullptr;
    std::vector<uint8_t> image;
    if (cmpbe_v2_compile_single_shader(nullptr, source, strlen(source) + 1, &info, stage, CMPBE_V2_GLES_SINGLE_MODE,
                                       CMPBE_V2_GLES_SINGLE_FLAG, &gles, &result) == 0 &&
        result != nullptr && result->records[0].code != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
        image.assign(bytes, bytes + result->records[0].code_size);
    }
    cmpbe_v2_free_compilation_result(result);
    return image;
}

TEST(CompilerContainerReader, MatrixChunksGiveColumnsOrAreRefused)
{
    const char* const source =
        "#version 300 es\n"
        "in vec4 p;\n"
        "uniform mat4x3 m;\n"
        "void main() { gl_Position = vec4(m * p, 1.0); }\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_VERTEX);
    ASSERT_FALSE(good.empty());
    const size_t matrix = ChunkAt(good, "SMAT");
    ASSERT_NE(matrix, 0u);
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_SSYM& uniforms = stage.root->vertex->common->uniforms;
        ASSERT_EQ(uniforms.count, 1u);
        const cmpbe_chunk_matrix* m = uniforms.symbols[0].type.matrix;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->column_count, 4u);
        ASSERT_NE(m->column, nullptr);
        EXPECT_EQ(m->column->component_count, 3u);
    }
    const Mutant words[] = {
        {"five columns", WithWord(good, matrix + 8, 5)},
        {"one column", WithWord(good, matrix + 8, 1)},
        {"chunk longer than a word", WithWord(good, matrix + 4, 8)},
    };
    ExpectVerdicts(words);
}

// Matrix members of uniform and storage blocks are listed with their
// columns (rows are the column's vector size), their offsets and whether
// they are row-major; a member's matrix chunk that names another column
// count, a row-major word other than 0 or 1, or that takes the symbol's
// one-word form is refused.
TEST(CompilerContainerReader, BlockMatrixMembersGiveColumnsAndLayoutOrAreRefused)
{
    const char* const source =
        "#version 310 es\n"
        "layout(std140) uniform Transform { vec4 tint; mat4 model; layout(row_major) mat3x2 skew; float last; };\n"
        "layout(std430, binding = 0) buffer Store { layout(row_major) mat2x4 pairs[2]; } store;\n"
        "in vec4 p;\n"
        "void main() {\n"
        "    gl_Position = model * p + tint + vec4(skew * p.xyz, last, 0.0) + store.pairs[1] * p.xy;\n"
        "}\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_VERTEX);
    ASSERT_FALSE(good.empty());
    std::vector<size_t> matrices;  // the members' matrix chunks, in order
    size_t modelMember = 0;        // the member chunk before the first
    for (size_t at = kHeaderSize, previous = 0; at + 8 <= good.size();) {
        uint32_t length = 0;
        memcpy(&length, good.data() + at + 4, 4);
        if (memcmp(good.data() + at, "SMAT", 4) == 0) {
            modelMember = matrices.empty() ? previous : modelMember;
            matrices.push_back(at);
        }
        previous = at;
        at += 8 + ((length + 3) & ~3u);
    }
    ASSERT_EQ(matrices.size(), 3u);
    ASSERT_EQ(memcmp(good.data() + modelMember, "MEMB", 4), 0);
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_CMMN& common = *stage.root->vertex->common;
        const struct {
            const char* block;
            const char* member;
            uint32_t offset;
            uint32_t array;  // 0: no array
            uint32_t columns;
            uint32_t rows;
            uint32_t row_major;
            uint32_t stride;  // std140 16; std430 rows of two components 8
        } cases[] = {
            {"Transform", "tint", 0, 0, 0, 4, 0, 0},     {"Transform", "model", 16, 0, 4, 4, 0, 16},
            {"Transform", "skew", 80, 0, 3, 2, 1, 16},   {"Transform", "last", 112, 0, 0, 1, 0, 0},
            {"Store", "pairs", 0, 2, 2, 4, 1, 8},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.member);
            const cmpbe_chunk_SYMB* found = nullptr;
            for (const cmpbe_chunk_SSYM* list : {&common.uniforms, &common.storage_buffers}) {
                for (uint32_t i = 0; i < list->count; ++i) {
                    found = strcmp(list->symbols[i].name, c.block) == 0 ? &list->symbols[i] : found;
                }
            }
            ASSERT_NE(found, nullptr);
            ASSERT_NE(found->type.interface_members, nullptr);
            const cmpbe_chunk_member* member = nullptr;
            for (uint32_t i = 0; i < found->type.interface_members->member_count; ++i) {
                const cmpbe_chunk_member& m = found->type.interface_members->members[i];
                member = strcmp(m.name, c.member) == 0 ? &m : member;
            }
            ASSERT_NE(member, nullptr);
            EXPECT_EQ(member->offset, c.offset);
            const cmpbe_chunk_type* type = &member->type;
            if (c.array != 0) {
                ASSERT_NE(type->array, nullptr);
                EXPECT_EQ(type->array->length, c.array);
                type = type->array->element;
            }
            ASSERT_NE(type->scalar, nullptr);
            EXPECT_EQ(type->scalar->base_kind, 1u);
            EXPECT_EQ(type->scalar->component_count, c.rows);
            if (c.columns == 0) {
                EXPECT_EQ(type->matrix, nullptr);
                continue;
            }
            ASSERT_NE(type->matrix, nullptr);
            EXPECT_EQ(type->matrix->column_count, c.columns);
            EXPECT_EQ(type->matrix->row_major, c.row_major);
            EXPECT_EQ(type->matrix->row_stride, c.stride);
            EXPECT_EQ(type->matrix->column, type->scalar);
        }
    }
    const Mutant words[] = {
        {"five columns", WithWord(good, matrices[0] + 8, 5)},
        {"one column", WithWord(good, matrices[0] + 8, 1)},
        {"row-major word 2", WithWord(good, matrices[1] + 12, 2)},
        {"stride 12", WithWord(good, matrices[0] + 16, 12)},
        {"stride 32", WithWord(good, matrices[0] + 16, 32)},
        {"stride 8 for columns of four", WithWord(good, matrices[0] + 16, 8)},
        {"stride 8 for rows of three", WithWord(good, matrices[1] + 16, 8)},
        {"columns of one component", WithWord(good, modelMember + 8 + 20, 1)},
    };
    ExpectVerdicts(words);
}

// A block member that is an array of scalars or vectors whose layout
// spaces its elements wider than the element states the stride in an
// "SAST" chunk at once after its record (std140 every such array, std430
// a vec3's); the innermost array of the tree carries it, 0 elsewhere.  A
// stride that is no whole number of words, shorter than the element, more
// than a vec4's slot, or after a member that is no array is refused.
TEST(CompilerContainerReader, BlockValueArrayMembersStateTheirLayoutsStrideOrAreRefused)
{
    const char* const source =
        "#version 310 es\n"
        "struct Ramp { float w[2]; vec3 c; };\n"
        "layout(std140) uniform B { float f[3]; vec2 v[2]; float g; float aa[2][3]; Ramp r; };\n"
        "layout(std430, binding = 0) buffer P { float pf[3]; vec2 pv[2]; vec3 pc[2]; float pa[2][2]; } p;\n"
        "in vec4 q;\n"
        "void main() {\n"
        "    gl_Position = q * (f[2] + v[1].y + g + aa[1][2] + r.w[1] + r.c.x + p.pf[1] + p.pv[1].x + p.pc[1].z +\n"
        "                       p.pa[1][1]);\n"
        "}\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_VERTEX);
    ASSERT_FALSE(good.empty());
    // Each member record's name with the chunk after it.
    std::map<std::string, size_t> after;
    std::map<std::string, size_t> record;
    for (size_t at = kHeaderSize, previous = 0; at + 8 <= good.size();) {
        uint32_t length = 0;
        memcpy(&length, good.data() + at + 4, 4);
        if (previous != 0 && memcmp(good.data() + previous, "MEMB", 4) == 0) {
            uint32_t nameLength = 0;
            memcpy(&nameLength, good.data() + previous + 8 + 32, 4);
            const std::string name(reinterpret_cast<const char*>(good.data() + previous + 8 + 36), nameLength);
            after[name] = at;
            record[name] = previous;
        }
        previous = at;
        at += 8 + ((length + 3) & ~3u);
    }
    const uint8_t stride16[] = {'S', 'A', 'S', 'T', 4, 0, 0, 0, 16, 0, 0, 0};
    for (const char* name : {"f", "v", "aa", "w", "pc"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        ASSERT_LE(after[name] + sizeof(stride16), good.size());
        EXPECT_EQ(std::vector<uint8_t>(good.begin() + static_cast<long>(after[name]),
                                       good.begin() + static_cast<long>(after[name] + sizeof(stride16))),
                  std::vector<uint8_t>(std::begin(stride16), std::end(stride16)));
    }
    // Elements back to back carry none.
    for (const char* name : {"g", "c", "pf", "pv", "pa"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        EXPECT_NE(memcmp(good.data() + after[name], "SAST", 4), 0);
    }
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_CMMN& common = *stage.root->vertex->common;
        // The innermost array's stride, by member, over both blocks.
        std::map<std::string, uint32_t> strides;
        for (const cmpbe_chunk_SSYM* list : {&common.uniforms, &common.storage_buffers}) {
            for (uint32_t i = 0; i < list->count; ++i) {
                const cmpbe_chunk_interface_members* block = list->symbols[i].type.interface_members;
                for (uint32_t k = 0; block != nullptr && k < block->member_count; ++k) {
                    const cmpbe_chunk_member& m = block->members[k];
                    const cmpbe_chunk_member* leaf = &m;
                    if (m.type.members != nullptr) {
                        leaf = &m.type.members->members[0];  // r.w
                    }
                    const cmpbe_chunk_array* inner = leaf->type.array;
                    while (inner != nullptr && inner->element->array != nullptr) {
                        inner = inner->element->array;
                    }
                    if (inner != nullptr) {
                        strides[leaf->name] = inner->stride;
                    }
                }
            }
        }
        EXPECT_EQ(strides, (std::map<std::string, uint32_t>{
                               {"f", 16}, {"v", 16}, {"aa", 16}, {"w", 16}, {"pf", 0}, {"pv", 0}, {"pc", 16}, {"pa", 0}}));
    }
    const Mutant words[] = {
        {"stride 14", WithWord(good, after["f"] + 8, 14)},
        {"stride 0", WithWord(good, after["f"] + 8, 0)},
        {"stride 4 for a vec2", WithWord(good, after["v"] + 8, 4)},
        {"stride 8 for a vec3", WithWord(good, after["pc"] + 8, 8)},
        {"stride 20", WithWord(good, after["f"] + 8, 20)},
        {"stride 0xFFFFFFFC", WithWord(good, after["f"] + 8, 0xFFFFFFFC)},
        {"member that is no array", WithWord(good, record["f"] + 8 + 28, 0)},
        {"a vec2 12 bytes apart", WithWord(good, after["v"] + 8, 12), Verdict::kRead},
    };
    ExpectVerdicts(words);
}

// A GLES link compile of one stage; empty when it fails.
std::vector<uint8_t> LinkImage(const char* source, uint32_t stage)
{
    cmpbe_v2_shader_info info = {};
    const void* text = source;
    const uint64_t size = strlen(source) + 1;
    cmpbe_v2_compilation_result* result = nullptr;
    std::vector<uint8_t> image;
    if (cmpbe_v2_compile_multiple_shaders(nullptr, 1, &text, &size, &info, &stage, CMPBE_V2_FLAGS_ORDINARY, 0,
                                          nullptr, &result) == 0 &&
        result != nullptr && result->records[0].code != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
        image.assign(bytes, bytes + result->records[0].code_size);
    }
    cmpbe_v2_free_compilation_result(result);
    return image;
}

// The byte offset of the first chunk with the tag, 0 when there is none.
// A compute stage's `shared` variables reach the compute record as their
// std430 bytes, each at its alignment; a stage without them keeps its
// nine-word facts chunk, so that its image is what it always was.
TEST(CompilerContainerReader, SharedVariablesGiveTheWorkGroupLocalSize)
{
    const struct {
        const char* declarations;
        uint32_t bytes;
    } cases[] = {
        {"shared float s[64];\nshared vec4 v[4];\n", 320},
        {"shared float a;\nshared vec3 b;\n", 28},
        {"struct P { vec2 p; float w; };\nshared P points[3];\nshared uint count;\n", 52},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declarations);
        const std::string source = std::string("#version 310 es\nlayout(local_size_x = 4) in;\n") + c.declarations +
                                   "void main() {}\n";
        const std::vector<uint8_t> image = LinkImage(source.c_str(), CMPBE_V2_STAGE_COMPUTE);
        ASSERT_FALSE(image.empty());
        const size_t facts = ChunkAt(image, "GLSF");
        ASSERT_NE(facts, 0u);
        uint32_t length = 0;
        memcpy(&length, image.data() + facts + 4, 4);
        EXPECT_EQ(length, c.bytes != 0 ? 40u : 36u);
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->compute, nullptr);
        EXPECT_EQ(stage.root->compute->wls_size, c.bytes);
    }
    // Only a compute stage may carry the word.
    std::vector<uint8_t> vertex =
        LinkImage("#version 310 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n", CMPBE_V2_STAGE_VERTEX);
    const size_t facts = ChunkAt(vertex, "GLSF");
    ASSERT_NE(facts, 0u);
    PutWordAt(vertex, facts + 4, 40);
    const uint8_t extra[4] = {};
    vertex.insert(vertex.begin() + static_cast<std::ptrdiff_t>(facts + 8 + 36), extra, extra + 4);
    PutWordAt(vertex, 8, static_cast<uint32_t>(vertex.size()));
    Arena arena;
    EXPECT_EQ(ReadTree(vertex, arena), nullptr);
}

// A GLES stage's atomic counters are counter symbols (kind 9) with their
// binding and their byte offset in the buffer as the type's qualifier,
// taking no uniform storage; a stage that counts also gets the built-in
// that its buffer addresses travel in, 16 elements after its uniforms.
// Bindings up to 15 compile in the compute and fragment stages.
TEST(CompilerContainerReader, GlesCountersCarryBindingAndOffsetAndTheirAddressBuiltIn)
{
    const char* const source =
        "#version 310 es\n"
        "layout(local_size_x = 4) in;\n"
        "uniform vec4 scale;\n"
        "layout(binding = 15, offset = 8) uniform atomic_uint hits;\n"
        "layout(binding = 3) uniform atomic_uint spread[2];\n"
        "shared vec4 s;\n"
        "void main() { s = scale; atomicCounterIncrement(hits); atomicCounterIncrement(spread[1]); }\n";
    const std::vector<uint8_t> image = LinkImage(source, CMPBE_V2_STAGE_COMPUTE);
    ASSERT_FALSE(image.empty());
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(image, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->compute, nullptr);
    const cmpbe_chunk_SSYM& uniforms = root->compute->common.uniforms;
    const struct {
        const char* name;
        uint32_t kind;
        uint16_t binding;
        uint32_t qualifier;
        uint32_t length;
        uint32_t location;
    } expected[] = {
        {"scale", 1, 0xFFFF, 0, 0, 0},
        {"hits", 9, 15, 8, 0, CMPBE_SYMB_LOCATION_NONE},
        {"spread", 9, 3, 0, 2, CMPBE_SYMB_LOCATION_NONE},
        {"gl_orvanta_AtomicCounters", 3, 0xFFFF, 0, 16, 16},
    };
    ASSERT_EQ(uniforms.count, 4u);
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(std::string(symbol.name, symbol.name_length), e.name);
        EXPECT_EQ(symbol.binding, e.binding);
        EXPECT_EQ(symbol.location, e.location);
        const cmpbe_chunk_type* element = &symbol.type;
        if (e.length != 0) {
            ASSERT_NE(symbol.type.array, nullptr);
            EXPECT_EQ(symbol.type.array->length, e.length);
            element = symbol.type.array->element;
        }
        ASSERT_NE(element->scalar, nullptr);
        EXPECT_EQ(element->scalar->base_kind, e.kind);
        EXPECT_EQ(element->scalar->aux_qualifier, e.qualifier);
    }
    // A stage without counters has no address built-in.
    const std::vector<uint8_t> plain = LinkImage(
        "#version 310 es\nlayout(local_size_x = 4) in;\nuniform vec4 scale;\n"
        "shared vec4 s;\nvoid main() { s = scale; }\n",
        CMPBE_V2_STAGE_COMPUTE);
    const ReadStage uncounted(plain);
    ASSERT_TRUE(uncounted.Read());
    ASSERT_NE(uncounted.root->compute, nullptr);
    EXPECT_EQ(uncounted.root->compute->common.uniforms.count, 1u);
}

// A GLES stage's image uniforms are image symbols: the sampler kind with
// the image's type code, its binding, a resource slot per element, and its
// format and memory qualifiers in the sampler word, carried by a chunk of
// their own; a stage without images writes no such chunk, and the reader
// refuses one that does not fit or names no image.
TEST(CompilerContainerReader, GlesImagesCarryTypeBindingFormatAndAccess)
{
    const char* const source =
        "#version 310 es\n"
        "precision highp float;\n"
        "layout(binding = 2, rgba8) uniform writeonly highp image2D picture;\n"
        "layout(binding = 0, r32ui) uniform coherent highp uimage2DArray counts[2];\n"
        "layout(binding = 1) uniform highp sampler2D tex;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() {\n"
        "    imageStore(picture, ivec2(0), texture(tex, vec2(0.5)));\n"
        "    colour = vec4(imageLoad(counts[1], ivec3(0)));\n"
        "}\n";
    const std::vector<uint8_t> image = LinkImage(source, CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(image.empty());
    {
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        EXPECT_EQ(common.samplers.count, 1u);
        ASSERT_EQ(common.images.count, 2u);
        const struct {
            const char* name;
            uint16_t binding;
            uint32_t slot;
            uint32_t length;
            uint32_t code;
            uint32_t word;
        } expected[] = {
            {"picture", 2, 0, 0, CMPBE_KIND_IMAGE_2D, 0x8058 | CMPBE_IMAGE_WRITEONLY},
            {"counts", 0, 1, 2, CMPBE_KIND_UINT_IMAGE_2D_ARRAY, 0x8236 | CMPBE_IMAGE_COHERENT},
        };
        for (uint32_t i = 0; i < 2; ++i) {
            const cmpbe_chunk_SYMB& symbol = common.images.symbols[i];
            const auto& e = expected[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(std::string(symbol.name, symbol.name_length), e.name);
            EXPECT_EQ(symbol.binding, e.binding);
            EXPECT_EQ(symbol.location, e.slot);
            EXPECT_NE(symbol.flags & 0x4, 0u);  // active
            const cmpbe_chunk_type* element = &symbol.type;
            if (e.length != 0) {
                ASSERT_NE(symbol.type.array, nullptr);
                EXPECT_EQ(symbol.type.array->length, e.length);
                element = symbol.type.array->element;
            }
            ASSERT_NE(element->scalar, nullptr);
            EXPECT_EQ(element->scalar->base_kind, 5u);
            EXPECT_EQ(element->scalar->aux_qualifier, e.code);
            EXPECT_EQ(element->scalar->sampler_word, e.word);
        }
    }
    const size_t chunk = ChunkAt(image, "SIMG");
    ASSERT_NE(chunk, 0u);
    const Mutant hostile[] = {
        {"chunk longer than a word", WithWord(image, chunk + 4, 8)},
        {"chunk shorter than a word", WithWord(image, chunk + 4, 0)},
    };
    ExpectVerdicts(hostile);
    {
        // Behind a symbol that is no image (a vertex stage's input).
        const ReadStage vertex(
            LinkImage("#version 310 es\nin vec4 v;\nvoid main() { gl_Position = v; }\n", CMPBE_V2_STAGE_VERTEX));
        ASSERT_TRUE(vertex.Read());
        const size_t symbol = ChunkAt(vertex.image, "SYMB");
        ASSERT_NE(symbol, 0u);
        const Mutant behind[] = {
            {"behind a symbol that is no image",
             WithChunk(vertex.image, AfterChunk(vertex.image, symbol), "SIMG", {0x8058})},
        };
        ExpectVerdicts(behind);
    }
    // Samplers and every other symbol keep their records as they were.
    const std::vector<uint8_t> plain = LinkImage(
        "#version 310 es\nprecision highp float;\nuniform sampler2D tex;\nuniform vec4 tint;\n"
        "out vec4 colour;\nvoid main() { colour = texture(tex, vec2(0.5)) * tint; }\n",
        CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(ChunkAt(plain, "SIMG"), 0u);
}

// Every GLSL ES 3.20 sampler type is a sampler symbol of its stage whose
// type code is the image kind the driver maps to the GL type, whether the
// stage samples it, fetches from it or only asks its size.
TEST(CompilerContainerReader, GlesSamplersCarryTheirImageKind)
{
    const struct {
        const char* type;
        const char* use;
        uint32_t code;
    } cases[] = {
        {"sampler2D", "texture(s, vec2(0.5))", CMPBE_KIND_SAMPLER_2D},
        {"sampler3D", "texture(s, vec3(0.5))", CMPBE_KIND_SAMPLER_3D},
        {"samplerCube", "texture(s, vec3(0.5))", CMPBE_KIND_SAMPLER_CUBE},
        {"sampler2DShadow", "vec4(texture(s, vec3(0.5)))", CMPBE_KIND_SAMPLER_2D_SHADOW},
        {"sampler2DArray", "texture(s, vec3(0.5))", CMPBE_KIND_SAMPLER_2D_ARRAY},
        {"sampler2DArrayShadow", "vec4(texture(s, vec4(0.5)))", CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW},
        {"samplerCubeShadow", "vec4(texture(s, vec4(0.5)))", CMPBE_KIND_SAMPLER_CUBE_SHADOW},
        {"isampler2D", "vec4(texelFetch(s, ivec2(0), 0))", CMPBE_KIND_INT_SAMPLER_2D},
        {"isampler3D", "vec4(textureSize(s, 0).x)", CMPBE_KIND_INT_SAMPLER_3D},
        {"isamplerCube", "vec4(texture(s, vec3(0.5)))", CMPBE_KIND_INT_SAMPLER_CUBE},
        {"isampler2DArray", "vec4(texelFetch(s, ivec3(0), 0))", CMPBE_KIND_INT_SAMPLER_2D_ARRAY},
        {"usampler2D", "vec4(texelFetch(s, ivec2(0), 0))", CMPBE_KIND_UINT_SAMPLER_2D},
        {"usampler3D", "vec4(texelFetch(s, ivec3(0), 0))", CMPBE_KIND_UINT_SAMPLER_3D},
        {"usamplerCube", "vec4(textureSize(s, 0).x)", CMPBE_KIND_UINT_SAMPLER_CUBE},
        {"usampler2DArray", "vec4(texture(s, vec3(0.5)))", CMPBE_KIND_UINT_SAMPLER_2D_ARRAY},
        {"sampler2DMS", "texelFetch(s, ivec2(0), 1)", CMPBE_KIND_SAMPLER_2D_MS},
        {"isampler2DMS", "vec4(textureSize(s).x)", CMPBE_KIND_INT_SAMPLER_2D_MS},
        {"usampler2DMS", "vec4(texelFetch(s, ivec2(0), 0))", CMPBE_KIND_UINT_SAMPLER_2D_MS},
        {"sampler2DMSArray", "texelFetch(s, ivec3(0), 0)", CMPBE_KIND_SAMPLER_2D_MS_ARRAY},
        {"isampler2DMSArray", "vec4(textureSize(s).x)", CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY},
        {"usampler2DMSArray", "vec4(texelFetch(s, ivec3(0), 0))", CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY},
        {"samplerBuffer", "texelFetch(s, 0)", CMPBE_KIND_SAMPLER_BUFFER},
        {"isamplerBuffer", "vec4(textureSize(s))", CMPBE_KIND_INT_SAMPLER_BUFFER},
        {"usamplerBuffer", "vec4(texelFetch(s, 0))", CMPBE_KIND_UINT_SAMPLER_BUFFER},
        {"samplerCubeArray", "texture(s, vec4(0.5))", CMPBE_KIND_SAMPLER_CUBE_ARRAY},
        {"samplerCubeArrayShadow", "vec4(texture(s, vec4(0.5), 0.5))", CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW},
        {"isamplerCubeArray", "vec4(textureSize(s, 0).x)", CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY},
        {"usamplerCubeArray", "vec4(texture(s, vec4(0.5)))", CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string source = std::string("#version 320 es\nprecision highp float;\n") +
                                   "uniform highp " + c.type + " s;\n"
                                   "layout(location = 0) out vec4 colour;\n"
                                   "void main() { colour = " + c.use + "; }\n";
        const ReadStage stage(LinkImage(source.c_str(), CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        EXPECT_EQ(common.images.count, 0u);
        ASSERT_EQ(common.samplers.count, 1u);
        const cmpbe_chunk_SYMB& symbol = common.samplers.symbols[0];
        EXPECT_EQ(std::string(symbol.name, symbol.name_length), "s");
        EXPECT_EQ(symbol.location, 0u);
        EXPECT_NE(symbol.flags & 0x4, 0u);  // active
        ASSERT_NE(symbol.type.scalar, nullptr);
        EXPECT_EQ(symbol.type.scalar->base_kind, 5u);
        EXPECT_EQ(symbol.type.scalar->aux_qualifier, c.code);
    }
}

// A YUV sampler of the YUV target is a sampler symbol of the Y2Y image
// kind.
TEST(CompilerContainerReader, YuvSamplersCarryTheirImageKind)
{
    const char* source =
        "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp float;\n"
        "uniform __samplerExternal2DY2YEXT s;\nlayout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(yuv_2_rgb(texture(s, vec2(0.5)).rgb, itu_601), 1.0); }\n";
    const ReadStage stage(LinkImage(source, CMPBE_V2_STAGE_FRAGMENT));
    ASSERT_TRUE(stage.Read());
    ASSERT_NE(stage.root->fragment, nullptr);
    const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
    ASSERT_EQ(common.samplers.count, 1u);
    const cmpbe_chunk_SYMB& symbol = common.samplers.symbols[0];
    EXPECT_EQ(std::string(symbol.name, symbol.name_length), "s");
    ASSERT_NE(symbol.type.scalar, nullptr);
    EXPECT_EQ(symbol.type.scalar->aux_qualifier, CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y);
}

// A GLES fragment stage's varying record is the GLES driver's reading of
// EBIN@208: one plain entry per input leaf in list order, integers read
// flat, from the link compile and the single compile alike; a stage with no
// inputs carries an empty record.
TEST(CompilerContainerReader, GlesFragmentStagesCarryTheirVaryingRecord)
{
    const char* const source =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 tint;\n"
        "flat in ivec2 cell;\n"
        "in float weights[2];\n"
        "out vec4 color;\n"
        "void main() { color = tint * float(cell.x) * weights[1]; }\n";
    const struct {
        uint32_t input;
        uint32_t leaf;
        uint32_t mode;
    } expected[] = {
        {0, 0, CMPBE_GLES_VARY_INTERPOLATED},
        {1, 0, CMPBE_GLES_VARY_FLAT},
        {2, 0, CMPBE_GLES_VARY_INTERPOLATED},
        {2, 1, CMPBE_GLES_VARY_INTERPOLATED},
    };
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link compile" : "single compile");
        const ReadStage stage(link ? LinkImage(source, CMPBE_V2_STAGE_FRAGMENT)
                                   : GlesImage(source, CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        ASSERT_EQ(stage.root->fragment->common.inputs.count, 3u);
        const auto* record = static_cast<const cmpbe_chunk_GLES_VARY*>(stage.root->fragment->common.ebins[0].varyings);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->count, 4u);
        for (uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            const cmpbe_chunk_GLES_VARY_entry& e = record->entries[n];
            EXPECT_EQ(e.input_index, expected[n].input);
            EXPECT_EQ(e.leaf_index, expected[n].leaf);
            EXPECT_EQ(e.component_mask, 0xFFu);
            EXPECT_EQ(e.mode, expected[n].mode);
            EXPECT_EQ(e.order_key, n);
            EXPECT_EQ(e.sub_count, 0u);
            EXPECT_EQ(e.packing, 1u);
            EXPECT_EQ(e.subs, nullptr);
        }
    }
    const std::vector<uint8_t> none = LinkImage(
        "#version 300 es\nprecision mediump float;\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n",
        CMPBE_V2_STAGE_FRAGMENT);
    const ReadStage stage(none);
    ASSERT_TRUE(stage.Read());
    const auto* empty = static_cast<const cmpbe_chunk_GLES_VARY*>(stage.root->fragment->common.ebins[0].varyings);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);
}

}  // namespace

namespace {

// A GLES link compile of one stage under the link tasks.
std::vector<uint8_t> LinkImageWithTasks(const char* source, uint32_t stage, std::vector<uint32_t> tasks)
{
    std::vector<cmpbe_v2_spec_state> specs(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        specs[i].identifier = tasks[i];
    }
    cmpbe_v2_shader_info info = {};
    const void* text = source;
    const uint64_t size = strlen(source) + 1;
    cmpbe_v2_compilation_result* result = nullptr;
    std::vector<uint8_t> image;
    if (cmpbe_v2_compile_multiple_shaders(nullptr, 1, &text, &size, &info, &stage, CMPBE_V2_FLAGS_ORDINARY,
                                          static_cast<uint32_t>(specs.size()), specs.data(), &result) == 0 &&
        result != nullptr && result->records[0].code != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
        image.assign(bytes, bytes + result->records[0].code_size);
    }
    cmpbe_v2_free_compilation_result(result);
    return image;
}

const char kMemoryVertex[] =
    "#version 320 es\n"
    "in vec4 p;\n"
    "out vec4 a;\n"
    "out vec3 b;\n"
    "void main() { a = p; b = p.xyz; gl_Position = p; }\n";

}  // namespace

// A vertex stage of a link that sends its outputs to memory carries a
// varying range per output, the table the driver fills for them and an
// executable that writes memory, whose exports give each output's slot;
// the same stage linked for the rasteriser alone keeps the records it
// always had.
TEST(CompilerContainerReader, MemoryVertexStagesCarryTheirVaryingRanges)
{
    const std::vector<uint8_t> plain = LinkImageWithTasks(kMemoryVertex, CMPBE_V2_STAGE_VERTEX, {0x200000});
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(ChunkAt(plain, "SRNG"), 0u);

    const ReadStage stage(LinkImageWithTasks(kMemoryVertex, CMPBE_V2_STAGE_VERTEX, {0x4000}));
    ASSERT_TRUE(stage.Read());
    const cmpbe_chunk_CMMN& common = *stage.root->vertex->common;
    ASSERT_EQ(common.outputs.count, 3u);  // a, b, gl_Position
    const uint32_t sizes[] = {4, 3, 4};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const cmpbe_chunk_USAG* usage = common.outputs.symbols[i].usage;
        ASSERT_NE(usage, nullptr);
        ASSERT_EQ(usage->range_count, 1u);
        EXPECT_EQ(usage->ranges[0].words[0], 0u);
        EXPECT_EQ(usage->ranges[0].words[1], i);
        EXPECT_EQ(usage->ranges[0].words[2], sizes[i]);
        EXPECT_EQ(usage->ranges[0].words[3], CMPBE_RANGE_KIND_VARYING);
    }
    ASSERT_EQ(common.uniforms.count, 2u);
    const char* const names[] = {"gl_orvanta_VertexOutAttributeOffsetTable", "gl_orvanta_VertexOutUsharpIndexTable"};
    for (uint32_t i = 0; i < 2; ++i) {
        const cmpbe_chunk_SYMB& table = common.uniforms.symbols[i];
        EXPECT_STREQ(table.name, names[i]);
        EXPECT_EQ(table.semantics, 145u + i);
        ASSERT_NE(table.type.array, nullptr);
        EXPECT_EQ(table.type.array->length, 3u);
    }
    ASSERT_EQ(common.ebin_count, 2u);
    EXPECT_EQ(common.ebins[0].variant, 0u);
    EXPECT_EQ(common.ebins[1].variant, 0x4000u);
    const cmpbe_chunk_ESYM& exports = common.ebins[1].exports;
    ASSERT_EQ(exports.count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exports.entries[i].symbol_index, i);
        EXPECT_EQ(exports.entries[i].offset, i);
        ASSERT_NE(exports.entries[i].record, nullptr);
        EXPECT_EQ(exports.entries[i].record[2], i);
        EXPECT_EQ(exports.entries[i].record[4], CMPBE_RANGE_KIND_VARYING);
    }

    const size_t ranges = ChunkAt(stage.image, "SRNG");
    ASSERT_NE(ranges, 0u);
    const Mutant words[] = {
        {"no range", WithWord(stage.image, ranges + 8 + 4, 0)},
        {"more ranges than the chunk holds", WithWord(stage.image, ranges + 8 + 4, 2)},
        {"range count wraps", WithWord(stage.image, ranges + 8 + 4, 0xFFFFFFFF)},
        {"chunk shorter than its head", WithWord(stage.image, ranges + 4, 4)},
    };
    ExpectVerdicts(words);
}

namespace {

// The executables of a stage's image as the reader rebuilds them: each
// one's variant key and how many outputs it exports.
struct Executable {
    uint32_t variant;
    uint32_t exports;
    bool operator==(const Executable& o) const { return variant == o.variant && exports == o.exports; }
};
void PrintTo(const Executable& e, std::ostream* os)
{
    *os << "{0x" << std::hex << e.variant << std::dec << ", " << e.exports << "}";
}

std::vector<Executable> ExecutablesOf(const std::vector<uint8_t>& image)
{
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(image, arena);
    std::vector<Executable> found;
    if (root == nullptr || root->vertex == nullptr || root->vertex->common == nullptr) {
        return found;
    }
    const cmpbe_chunk_CMMN& common = *root->vertex->common;
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        const cmpbe_chunk_EBIN& ebin = common.ebins[e];
        found.push_back({ebin.variant, ebin.exports.entries != nullptr ? ebin.exports.count : 0});
        // Every executable runs the stage's code with its registers.
        EXPECT_EQ(ebin.code, common.ebins[0].code);
        EXPECT_EQ(ebin.code_size, common.ebins[0].code_size);
        EXPECT_EQ(ebin.register_count, common.ebins[0].register_count);
    }
    return found;
}

const char kRasterVertex[] =
    "#version 320 es\n"
    "in vec4 p;\n"
    "layout(location = 1) out vec4 a;\n"
    "layout(location = 2) out vec3 b;\n"
    "void main() { a = p; b = p.xyz; gl_Position = p; }\n";

}  // namespace

// A GLES vertex stage gets the executables of the link tasks it is
// compiled under: the rendering and binning pair whenever it feeds the
// rasteriser (the binning one exports no user output: it only gives the
// tiler its positions), the capturing binning one when the link captures
// varyings, and the plain and memory ones of a stage that writes later
// stages' inputs.
TEST(CompilerContainerReader, GlesVertexStagesCarryTheExecutablesTheirLinkAsksFor)
{
    const struct {
        const char* name;
        std::vector<uint32_t> tasks;
        std::vector<Executable> expected;
    } cases[] = {
        {"vertex and fragment", {0x200000, 0x2000000}, {{0x200000, 2}, {0x80000, 0}}},
        {"vertex and fragment capturing varyings",
         {0x10000, 0x200000, 0x2000000},
         {{0x200000, 2}, {0x80000, 0}, {0x10000, 2}}},
        {"separable vertex program",
         {0x4000, 0x200000},
         {{0, 3}, {0x4000, 3}, {0x200000, 3}, {0x80000, 0}}},
        {"separable vertex program capturing varyings",
         {0x10000, 0x4000, 0x200000},
         {{0, 3}, {0x4000, 3}, {0x200000, 3}, {0x80000, 0}, {0x10000, 3}}},
        {"vertex before tessellation", {0x4000, 0x100000, 0x400000, 0x800000}, {{0, 3}, {0x4000, 3}}},
        {"vertex before geometry", {0x4000, 0x1000000}, {{0, 3}, {0x4000, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> image = LinkImageWithTasks(kRasterVertex, CMPBE_V2_STAGE_VERTEX, c.tasks);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(ExecutablesOf(image), c.expected);
    }

    // A fragment stage keeps one plain executable unless its link asks for
    // the filtered one (an application's program): then the filtered one
    // follows, running the same code with the same records and figures, its
    // filter record all zeros, and the two's blend-jump executables after
    // them.
    const char* const kFragment =
        "#version 320 es\nprecision mediump float;\nin vec4 a;\nout vec4 color;\n"
        "void main() { color = a; }\n";
    const struct {
        const char* name;
        std::vector<uint32_t> tasks;
        uint32_t executables;
    } fragments[] = {
        {"an application's program", {0x10000, 0x200000, 0x2000000}, 8},
        {"a fragment-only separable program", {0x2000000}, 8},
        {"a driver's own program", {0x200000}, 1},
    };
    for (const auto& c : fragments) {
        SCOPED_TRACE(c.name);
        const ReadStage stage(LinkImageWithTasks(kFragment, CMPBE_V2_STAGE_FRAGMENT, c.tasks));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        ASSERT_EQ(common.ebin_count, c.executables);
        const cmpbe_chunk_EBIN& plain = common.ebins[0];
        EXPECT_EQ(plain.variant, 0u);
        EXPECT_EQ(plain.catf, nullptr);
        ASSERT_NE(plain.varyings, nullptr);
        if (c.executables == 1) {
            continue;
        }
        const cmpbe_chunk_EBIN& filtered = common.ebins[1];
        EXPECT_EQ(filtered.variant, 0x2000000u);
        ASSERT_NE(filtered.catf, nullptr);
        const uint8_t zeros[sizeof(cmpbe_chunk_CATF)] = {};
        EXPECT_EQ(memcmp(filtered.catf, zeros, sizeof(zeros)), 0);
        EXPECT_EQ(filtered.code_size, plain.code_size);
        EXPECT_EQ(filtered.code, plain.code);
        EXPECT_EQ(filtered.flags, plain.flags);
        EXPECT_EQ(filtered.total_size, plain.total_size);
        EXPECT_EQ(filtered.register_count, plain.register_count);
        EXPECT_EQ(filtered.reloc_count, plain.reloc_count);
        EXPECT_EQ(filtered.varyings, plain.varyings);
        EXPECT_EQ(filtered.fragment_outputs, plain.fragment_outputs);
    }
}

// The filtered executable's chunk belongs to a GLES fragment stage: the
// same image read as another stage's is refused, and reads once the chunk
// (and the jump slot record before it, a fragment stage's too) is cut out.
TEST(CompilerContainerReader, AFilteredExecutableOutsideAFragmentStageIsRefused)
{
    const std::vector<uint8_t> image = LinkImageWithTasks(
        "#version 320 es\nprecision mediump float;\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n",
        CMPBE_V2_STAGE_FRAGMENT, {0x2000000});
    const size_t at = ChunkAt(image, "FVAR");
    ASSERT_NE(at, 0u);
    const size_t jumps = ChunkAt(image, "BJMP");
    ASSERT_NE(jumps, 0u);
    ASSERT_EQ(jumps + 8 + 12, at);
    std::vector<uint8_t> compute = image;
    PutWordAt(compute, 12, CMPBE_V2_STAGE_COMPUTE);
    std::vector<uint8_t> cut = compute;
    cut.erase(cut.begin() + static_cast<ptrdiff_t>(jumps), cut.begin() + static_cast<ptrdiff_t>(at + 8 + 40));
    PutWordAt(cut, 8, static_cast<uint32_t>(cut.size()));
    uint32_t chunks = 0;
    memcpy(&chunks, cut.data() + 16, 4);
    PutWordAt(cut, 16, chunks - 2);
    Arena arena;
    EXPECT_EQ(ReadTree(compute, arena), nullptr);
    cmpbe_chunk_DBS2* root = ReadTree(cut, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->compute, nullptr);
    EXPECT_EQ(root->compute->common.ebin_count, 1u);
}

// The single compiles: a fixed-function vertex stage, installed without a
// link, carries the rendering and binning pair; a shader object's compile
// keeps one plain executable (its link compiles the stage again).
TEST(CompilerContainerReader, FixedFunctionVertexStagesCarryTheRenderingAndBinningPair)
{
    cmpbe_v2_spec_state fixed = {};
    fixed.identifier = CMPBE_V2_GLES_FIXED_IDENTIFIER;
    cmpbe_v2_shader_info info = {};
    cmpbe_v2_compilation_result* result = nullptr;
    ASSERT_EQ(cmpbe_v2_compile_single_shader(nullptr, kRasterVertex, sizeof(kRasterVertex), &info,
                                             CMPBE_V2_STAGE_VERTEX, CMPBE_V2_GLES_FIXED_MODE, 1, &fixed, &result),
              0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->records[0].code, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
    const std::vector<uint8_t> image(bytes, bytes + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    EXPECT_EQ(ExecutablesOf(image), (std::vector<Executable>{{0x200000, 2}, {0x80000, 0}}));

    const std::vector<uint8_t> single = GlesImage(kRasterVertex, CMPBE_V2_STAGE_VERTEX);
    EXPECT_EQ(ExecutablesOf(single), (std::vector<Executable>{{0, 2}}));
}

// Every executable's total size says how many components the code holds
// live (four per listed input and output, at least four): the driver
// reads a fragment stage without one as a stage without a program.  A
// fixed-function stage is installed without a link, so its image carries
// the figure; the reader sizes any other image by what it lists.  The
// figure is a 16-bit field: a larger one is refused.
TEST(CompilerContainerReader, StagesCarryTheirWorkRegisterFigure)
{
    static const char kFragment[] =
        "precision mediump float;\n"
        "varying vec4 var_Color;\n"
        "varying float var_FogDist;\n"
        "void main() { gl_FragColor = var_Color * var_FogDist; }";
    cmpbe_v2_spec_state fixed = {};
    fixed.identifier = CMPBE_V2_GLES_FIXED_IDENTIFIER;
    cmpbe_v2_shader_info info = {};
    cmpbe_v2_compilation_result* result = nullptr;
    ASSERT_EQ(cmpbe_v2_compile_single_shader(nullptr, kFragment, sizeof(kFragment), &info, CMPBE_V2_STAGE_FRAGMENT,
                                             CMPBE_V2_GLES_FIXED_MODE, 1, &fixed, &result),
              0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->records[0].code, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
    const std::vector<uint8_t> image(bytes, bytes + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    {
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        ASSERT_EQ(stage.root->fragment->common.ebin_count, 1u);
        // Two varyings; gl_FragColor is no listed output.
        EXPECT_EQ(stage.root->fragment->common.ebins[0].total_size, 8u);
    }
    {
        const ReadStage stage(GlesImage(kFragment, CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        EXPECT_EQ(stage.root->fragment->common.ebins[0].total_size, 8u);
    }
    // A stage that lists nothing still holds one register; a linked vertex
    // stage's executables each carry the figure.
    {
        const std::vector<uint8_t> bare =
            GlesImage("precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }", CMPBE_V2_STAGE_FRAGMENT);
        const ReadStage stage(bare);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        EXPECT_EQ(stage.root->fragment->common.ebins[0].total_size, 4u);
    }
    {
        const std::vector<uint8_t> vertex =
            LinkImage("#version 300 es\nin vec4 p;\nin vec2 uv;\nout vec2 v_uv;\n"
                      "void main() { v_uv = uv; gl_Position = p; }\n",
                      CMPBE_V2_STAGE_VERTEX);
        const ReadStage stage(vertex);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->vertex, nullptr);
        const cmpbe_chunk_CMMN& common = *stage.root->vertex->common;
        ASSERT_GE(common.ebin_count, 1u);
        const uint32_t listed = common.inputs.count + common.outputs.count;
        ASSERT_GE(listed, 3u);
        for (uint32_t i = 0; i < common.ebin_count; ++i) {
            EXPECT_EQ(common.ebins[i].total_size, 4u * listed) << "executable " << i;
        }
    }
    // The stage chunk's sixth word, after its tag and length.
    const Mutant wide[] = {{"a work register figure past 16 bits", WithWord(image, kHeaderSize + 8 + 20, 0x10000)}};
    ExpectVerdicts(wide);
}

// A vertex stage of a link places its attributes (an explicit location
// stays, a bound name takes its binding, the rest the lowest free
// locations in declaration order) and every executable lists the inputs
// it reads: one register per location, at that location.
TEST(CompilerContainerReader, GlesVertexLinksPlaceTheirAttributesAndListTheirInputs)
{
    static const char kSource[] =
        "#version 300 es\n"
        "in vec2 placed;\n"
        "layout(location = 0) in float fixed_here;\n"
        "in vec4 bound;\n"
        "in vec3 next;\n"
        "void main() { gl_Position = vec4(placed, fixed_here, 1.0) + bound + vec4(next, 0.0); }\n";
    cmpbe_strdict bindings{};
    cmpbe_strdict_init(&bindings, 0, [](uint32_t n) { return malloc(n); }, [](void* block) { free(block); });
    ASSERT_EQ(cmpbe_strdict_insert(&bindings, "bound", 1, 1), 0);
    std::vector<cmpbe_v2_spec_state> specs(2);
    specs[0].identifier = 0x4000;
    specs[0].dictionary = &bindings;
    specs[1].identifier = 0x200000;
    cmpbe_v2_shader_info info = {};
    const void* text = kSource;
    const uint64_t size = sizeof(kSource);
    uint32_t stage = CMPBE_V2_STAGE_VERTEX;
    cmpbe_v2_compilation_result* result = nullptr;
    ASSERT_EQ(cmpbe_v2_compile_multiple_shaders(nullptr, 1, &text, &size, &info, &stage, CMPBE_V2_FLAGS_ORDINARY, 2,
                                                specs.data(), &result),
              0);
    ASSERT_NE(result, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
    const std::vector<uint8_t> image(bytes, bytes + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    cmpbe_strdict_term(&bindings);

    const ReadStage read(image);
    ASSERT_TRUE(read.Read());
    const cmpbe_chunk_CMMN& common = *read.root->vertex->common;
    ASSERT_EQ(common.inputs.count, 4u);
    const struct {
        const char* name;
        uint32_t location;
        uint32_t components;
    } expected[] = {{"placed", 2, 2}, {"fixed_here", 0, 1}, {"bound", 1, 4}, {"next", 3, 3}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(common.inputs.symbols[i].name, expected[i].name);
        EXPECT_EQ(common.inputs.symbols[i].io_location, expected[i].location);
        EXPECT_EQ(common.inputs.symbols[i].location, expected[i].location);
    }
    // The plain, memory, rendering and binning executables: the binning one
    // exports only positions but reads every input the positions come from.
    ASSERT_EQ(common.ebin_count, 4u);
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        SCOPED_TRACE(common.ebins[e].variant);
        ASSERT_EQ(common.ebins[e].input_count, 4u);
        const auto* items = static_cast<const cmpbe_chunk_GLES_INPUT*>(common.ebins[e].inputs);
        ASSERT_NE(items, nullptr);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(items[i].symbol_index, i);
            EXPECT_EQ(items[i].use, 1u);
            EXPECT_EQ(items[i].location, static_cast<int32_t>(expected[i].location));
            ASSERT_EQ(items[i].register_count, 1u);
            EXPECT_EQ(items[i].registers[0].component_offset, 0u);
            EXPECT_EQ(items[i].registers[0].reg, expected[i].location);
            EXPECT_EQ(items[i].registers[0].component_count, expected[i].components);
        }
    }
}

namespace {

// A GLES link of a control stage with one copied output and one computed.
const char* const kGlesControl =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "layout(location = 1) in vec4 shade[];\n"
    "layout(location = 2) in vec4 other[];\n"
    "layout(location = 3) out vec4 shadeOut[];\n"
    "layout(location = 4) out vec4 scaled[];\n"
    "void main() {\n"
    "    shadeOut[gl_InvocationID] = shade[gl_InvocationID];\n"
    "    scaled[gl_InvocationID] = other[gl_InvocationID] * 2.0;\n"
    "    gl_TessLevelOuter[0] = 1.0;\n"
    "}\n";

}  // namespace

// A GLES control stage lists the output it only copies with both names,
// and its modes use the record's codes (here, the evaluation stage's
// triangles are 2 and clockwise is 2); a pass-through chunk whose names do
// not fit it, or in another stage, is refused.
TEST(CompilerContainerReader, GlesControlStagesListTheirPassThroughOutputs)
{
    const std::vector<uint8_t> image = LinkImage(kGlesControl, CMPBE_V2_STAGE_TESS_CONTROL);
    ASSERT_FALSE(image.empty());
    {
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->tess_control, nullptr);
        EXPECT_EQ(stage.root->tess_control->program_word, 3u);
        const cmpbe_chunk_PTHL* list = stage.root->tess_control->common.ebins[0].pass_through;
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 1u);
        const cmpbe_chunk_PTHR& r = list->records[0];
        EXPECT_EQ(std::string(r.output_name, r.output_name_length), "shadeOut");
        EXPECT_EQ(std::string(r.input_name, r.input_name_length), "shade");
        EXPECT_EQ(r.output_location, 3u);
        EXPECT_EQ(r.input_location, 1u);
    }
    const std::vector<uint8_t> evaluation =
        LinkImage("#version 320 es\nlayout(triangles, cw, fractional_even_spacing) in;\n"
                  "void main() { gl_Position = vec4(gl_TessCoord, 1.0); }\n",
                  CMPBE_V2_STAGE_TESS_EVAL);
    {
        const ReadStage stage(evaluation);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->tess_eval, nullptr);
        EXPECT_EQ(stage.root->tess_eval->modes.primitive_mode, 2u);
        EXPECT_EQ(stage.root->tess_eval->modes.vertex_order, 2u);
        EXPECT_EQ(stage.root->tess_eval->modes.spacing, 2u);
    }

    const size_t at = ChunkAt(image, "PTHR");
    ASSERT_NE(at, 0u);
    // The output name's length word, then the same chunk in an evaluation
    // stage's image.
    const Mutant refused[] = {
        {"an output name of 9 bytes", WithWord(image, at + 8 + 8, 9)},
        {"an output name of 1025 bytes", WithWord(image, at + 8 + 8, 1025)},
        {"an output name length that wraps", WithWord(image, at + 8 + 8, 0xFFFFFFFF)},
        {"in an evaluation stage", WithWord(image, 12, CMPBE_V2_STAGE_TESS_EVAL)},
    };
    ExpectVerdicts(refused);
}

namespace {

// The common part of whichever stage the tree holds.
const cmpbe_chunk_CMMN* CommonOf(const cmpbe_chunk_DBS2* root)
{
    if (root == nullptr) {
        return nullptr;
    }
    if (root->vertex != nullptr) {
        return root->vertex->common;
    }
    if (root->fragment != nullptr) {
        return &root->fragment->common;
    }
    if (root->compute != nullptr) {
        return &root->compute->common;
    }
    if (root->tess_control != nullptr) {
        return &root->tess_control->common;
    }
    if (root->tess_eval != nullptr) {
        return &root->tess_eval->common;
    }
    if (root->geometry != nullptr) {
        return reinterpret_cast<const cmpbe_chunk_CMMN*>(root->geometry->parts[CMPBE_GEOMETRY_PART_PROGRAM]);
    }
    return nullptr;
}

}  // namespace

// Each GLSL ES version has its own language word (ES 1.00 1, 3.00 2, 3.10
// 4, 3.20 8), in the single compile's image and the link's alike, so that
// the driver applies the ES 1.00 attribute and invariance rules to ES 1.00
// programs only.
TEST(CompilerContainerReader, GlesStagesCarryTheLanguageWordOfTheirVersion)
{
    const struct {
        const char* source;
        uint32_t stage;
        uint32_t language;
    } cases[] = {
        {"attribute vec4 p;\nvoid main() { gl_Position = p; }\n", CMPBE_V2_STAGE_VERTEX, 1},
        {"#version 100\nprecision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
         CMPBE_V2_STAGE_FRAGMENT, 1},
        {"#version 300 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n", CMPBE_V2_STAGE_VERTEX, 2},
        {"#version 310 es\nlayout(local_size_x = 2) in;\nvoid main() {}\n", CMPBE_V2_STAGE_COMPUTE, 4},
        {"#version 320 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n",
         CMPBE_V2_STAGE_FRAGMENT, 8},
        {"#version 320 es\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
         "void main() { EmitVertex(); }\n",
         CMPBE_V2_STAGE_GEOMETRY, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        for (const bool link : {false, true}) {
            SCOPED_TRACE(link ? "link" : "single compile");
            const std::vector<uint8_t> image = link ? LinkImage(c.source, c.stage) : GlesImage(c.source, c.stage);
            ASSERT_FALSE(image.empty());
            Arena arena;
            const cmpbe_chunk_CMMN* common = CommonOf(ReadTree(image, arena));
            ASSERT_NE(common, nullptr);
            EXPECT_EQ(common->language, c.language);
        }
    }
}

// A vertex stage's matrix attributes are inputs like any other: a matrix
// symbol (columns of its row count) taking one location per column;
// automatic locations continue after the last column, and the input item
// reads one register per column.
TEST(CompilerContainerReader, GlesVertexMatrixInputsTakeOneLocationPerColumn)
{
    static const char kSource[] =
        "#version 300 es\n"
        "in mat4 transform;\n"
        "in vec2 uv;\n"
        "layout(location = 7) in mat2x3 pair;\n"
        "in mat3 basis;\n"
        "void main() {\n"
        "    gl_Position = transform * vec4(uv, pair[1].x, 1.0) + vec4(basis[2], 0.0);\n"
        "}\n";
    const ReadStage stage(LinkImageWithTasks(kSource, CMPBE_V2_STAGE_VERTEX, {0x200000}));
    ASSERT_TRUE(stage.Read());
    const cmpbe_chunk_CMMN& common = *stage.root->vertex->common;
    const struct {
        const char* name;
        uint32_t location;
        uint32_t columns;  // 0: no matrix
        uint32_t rows;
        uint32_t elements;
    } expected[] = {
        {"transform", 0, 4, 4, 1},
        {"uv", 4, 0, 2, 1},
        {"pair", 7, 2, 3, 1},
        {"basis", 9, 3, 3, 1},
    };
    ASSERT_EQ(common.inputs.count, 4u);
    ASSERT_GE(common.ebin_count, 1u);
    ASSERT_EQ(common.ebins[0].input_count, 4u);
    const auto* items = static_cast<const cmpbe_chunk_GLES_INPUT*>(common.ebins[0].inputs);
    for (uint32_t i = 0; i < 4; ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        const cmpbe_chunk_SYMB& s = common.inputs.symbols[i];
        EXPECT_STREQ(s.name, e.name);
        EXPECT_EQ(s.io_location, e.location);
        const cmpbe_chunk_type* element = s.type.array != nullptr ? s.type.array->element : &s.type;
        EXPECT_EQ(s.type.array != nullptr ? s.type.array->length : 1u, e.elements);
        if (e.columns != 0) {
            ASSERT_NE(element->matrix, nullptr);
            EXPECT_EQ(element->matrix->column_count, e.columns);
            EXPECT_EQ(element->matrix->column->component_count, e.rows);
        } else {
            EXPECT_EQ(element->matrix, nullptr);
        }
        const uint32_t registers = (e.columns != 0 ? e.columns : 1) * e.elements;
        ASSERT_EQ(items[i].register_count, registers);
        EXPECT_EQ(items[i].location, static_cast<int32_t>(e.location));
        for (uint32_t k = 0; k < registers; ++k) {
            EXPECT_EQ(items[i].registers[k].reg, e.location + k);
            EXPECT_EQ(items[i].registers[k].component_count, e.rows);
            EXPECT_EQ(items[i].registers[k].component_offset, k * e.rows);
        }
    }
}

// Each invocation's private arrays (function-local ones and arrays at
// global scope) are thread-local storage: the executable's tls_size counts
// their std430 bytes once each, in a GLES link, a GLES single compile and
// a Vulkan compile alike.  Uniform and constant arrays are no private
// memory, and a stage without private arrays keeps its five-word stage
// chunk.
TEST(CompilerContainerReader, PrivateArraysGiveTheThreadLocalStorageSize)
{
    const struct {
        const char* declarations;
        const char* body;
        uint32_t gles;
        uint32_t vulkan;  // SPIR-V function arrays carry no stride: vec3 takes 12 bytes
    } cases[] = {
        {"", "float w[8]; w[i] = 1.0; vec3 v[3]; v[i] = vec3(w[i]); c = vec4(v[i], w[7]);", 32 + 48, 32 + 36},
        {"vec4 g[2];\n", "g[i] = vec4(1.0); c = g[1 - i];", 32, 32},
        // SPIR-V indexes a constant array through a function copy of it.
        {"uniform vec4 u[4];\nconst float k[2] = float[2](1.0, 2.0);\n", "c = u[i] * k[i];", 0, 8},
        {"", "c = vec4(float(i));", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string gles = std::string("#version 310 es\nprecision highp float;\nflat in int i;\nout vec4 c;\n") +
                                 c.declarations + "void main() { " + c.body + " }\n";
        for (const bool link : {true, false}) {
            SCOPED_TRACE(link ? "link" : "single compile");
            const std::vector<uint8_t> image = link ? LinkImage(gles.c_str(), CMPBE_V2_STAGE_FRAGMENT)
                                                    : GlesImage(gles.c_str(), CMPBE_V2_STAGE_FRAGMENT);
            ASSERT_FALSE(image.empty());
            uint32_t length = 0;
            memcpy(&length, image.data() + kHeaderSize + 4, 4);
            // The storage bytes follow the (positional) work-register word.
            EXPECT_EQ(length, c.gles != 0 ? 28u : 20u);
            const ReadStage stage(image);
            ASSERT_TRUE(stage.Read());
            EXPECT_EQ(stage.root->fragment->common.ebins[0].tls_size, c.gles);
        }
        const std::string vulkan = std::string("#version 450\nlayout(location = 0) flat in int i;\n"
                                               "layout(location = 0) out vec4 c;\n") +
                                   (c.declarations[0] == 'u'
                                        ? "layout(set = 0, binding = 0) uniform U { vec4 u[4]; };\n"
                                          "const float k[2] = float[2](1.0, 2.0);\n"
                                        : c.declarations) +
                                   "void main() { " + c.body + " }\n";
        std::vector<uint8_t> image;
        ASSERT_TRUE(CompileOne(vulkan.c_str(), vulkan.size(), CMPBE_V2_STAGE_FRAGMENT, image));
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        EXPECT_EQ(stage.root->fragment->common.ebins[0].tls_size, c.vulkan);
    }
    const std::vector<uint8_t> image = LinkImage(
        "#version 310 es\nprecision highp float;\nout vec4 c;\nvoid main() { float w[2]; w[0] = 1.0; c = vec4(w[0]); }\n",
        CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(image.empty());
    const Mutant longer[] = {{"a stage chunk longer than seven words", WithWord(image, kHeaderSize + 4, 32)}};
    ExpectVerdicts(longer);
}

// A GLES stage's shader storage blocks are block symbols of the storage
// list, as its uniform blocks are of the uniform list: name (an array of
// blocks as one symbol), binding, members by name and offset (an array of
// no declared size by its first element), and one resource slot per block
// element after the image slots.
TEST(CompilerContainerReader, GlesStorageBlocksAreReflectedWithTheirMembers)
{
    static const char kSource[] =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(rgba8, binding = 0) uniform writeonly highp image2D picture;\n"
        "layout(std140, binding = 4) uniform Params { vec4 scale; } params;\n"
        "layout(std430, binding = 3) buffer Counts { uint total; vec2 pairs[2]; float values[]; } counts;\n"
        "layout(std430, binding = 1) buffer Chunk { highp ivec4 data[4]; } chunks[2];\n"
        "void main() {\n"
        "    counts.total = uint(chunks[1].data[2].x);\n"
        "    counts.values[3] = counts.pairs[1].y * params.scale.x;\n"
        "    imageStore(picture, ivec2(0), vec4(counts.values[0]));\n"
        "}\n";
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "single compile");
        const ReadStage stage(link ? LinkImage(kSource, CMPBE_V2_STAGE_COMPUTE)
                                   : GlesImage(kSource, CMPBE_V2_STAGE_COMPUTE));
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_CMMN& common = stage.root->compute->common;
        // The uniform block stays where it was.
        const cmpbe_chunk_SYMB* params = nullptr;
        for (uint32_t i = 0; i < common.uniforms.count; ++i) {
            params = strcmp(common.uniforms.symbols[i].name, "Params") == 0 ? &common.uniforms.symbols[i] : params;
        }
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(params->location, 1u << 28);
        ASSERT_EQ(common.images.count, 1u);
        EXPECT_EQ(common.images.symbols[0].location, 0u);

        const struct Member {
            const char* name;
            uint32_t offset;
            uint32_t kind;
            uint32_t components;
            int32_t elements;  // -1: no array; 0: of no declared size
        } counts[] = {{"total", 0, 3, 1, -1}, {"pairs", 8, 1, 2, 2}, {"values", 24, 1, 1, 0}},
          chunk[] = {{"data", 0, 2, 4, 4}};
        const struct {
            const char* name;
            uint32_t binding;
            uint32_t slot;
            uint32_t elements;
            const Member* members;
            uint32_t member_count;
        } blocks[] = {{"Counts", 3, 1, 0, counts, 3}, {"Chunk", 1, 2, 2, chunk, 1}};
        const cmpbe_chunk_SSYM& storage = common.storage_buffers;
        ASSERT_EQ(storage.count, 2u);
        for (uint32_t b = 0; b < 2; ++b) {
            SCOPED_TRACE(blocks[b].name);
            const cmpbe_chunk_SYMB& s = storage.symbols[b];
            EXPECT_STREQ(s.name, blocks[b].name);
            EXPECT_EQ(s.binding, blocks[b].binding);
            EXPECT_EQ(s.location, blocks[b].slot);
            EXPECT_NE(s.flags & 0x04u, 0u);  // active
            EXPECT_EQ(s.type.array != nullptr ? s.type.array->length : 0u, blocks[b].elements);
            const cmpbe_chunk_type* element = s.type.array != nullptr ? s.type.array->element : &s.type;
            ASSERT_NE(element->interface_members, nullptr);
            ASSERT_EQ(element->interface_members->member_count, blocks[b].member_count);
            for (uint32_t m = 0; m < blocks[b].member_count; ++m) {
                const Member& want = blocks[b].members[m];
                SCOPED_TRACE(want.name);
                const cmpbe_chunk_member& got = element->interface_members->members[m];
                EXPECT_STREQ(got.name, want.name);
                EXPECT_EQ(got.offset, want.offset);
                const cmpbe_chunk_type* leaf = got.type.array != nullptr ? got.type.array->element : &got.type;
                EXPECT_EQ(got.type.array != nullptr ? static_cast<int32_t>(got.type.array->length) : -1, want.elements);
                ASSERT_NE(leaf->scalar, nullptr);
                EXPECT_EQ(leaf->scalar->base_kind, want.kind);
                EXPECT_EQ(leaf->scalar->component_count, want.components);
            }
        }
    }
}

// A block declared with an instance name, uniform or storage, alone or
// as an array of blocks, carries its extra record with that name; a
// block declared without one carries none.
TEST(CompilerContainerReader, GlesBlocksWithAnInstanceNameCarryTheirExtraRecord)
{
    static const char kSource[] =
        "#version 310 es\n"
        "precision highp float;\n"
        "uniform Named { vec4 a; } named;\n"
        "uniform Plain { vec4 b; };\n"
        "uniform Many { vec4 c; } many[2];\n"
        "layout(std430, binding = 0) buffer Store { vec4 d; } store;\n"
        "layout(std430, binding = 1) buffer Loose { vec4 e; };\n"
        "out vec4 o;\n"
        "void main() { o = named.a + b + many[1].c + store.d + e; }\n";
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "single compile");
        const ReadStage stage(link ? LinkImage(kSource, CMPBE_V2_STAGE_FRAGMENT)
                                   : GlesImage(kSource, CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        const struct {
            const char* block;
            const char* instance;  // none: no extra record
        } cases[] = {{"Named", "named"}, {"Plain", nullptr}, {"Many", "many"}, {"Store", "store"}, {"Loose", nullptr}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.block);
            const cmpbe_chunk_SYMB* found = nullptr;
            for (const cmpbe_chunk_SSYM* list : {&common.uniforms, &common.storage_buffers}) {
                for (uint32_t i = 0; i < list->count; ++i) {
                    found = strcmp(list->symbols[i].name, c.block) == 0 ? &list->symbols[i] : found;
                }
            }
            ASSERT_NE(found, nullptr);
            const cmpbe_chunk_type* element = found->type.array != nullptr ? found->type.array->element : &found->type;
            ASSERT_NE(element->interface_members, nullptr);
            const cmpbe_chunk_block_extra* extra = element->interface_members->extra;
            if (c.instance == nullptr) {
                EXPECT_EQ(extra, nullptr);
                continue;
            }
            ASSERT_NE(extra, nullptr);
            EXPECT_STREQ(extra->name, c.instance);
            EXPECT_EQ(extra->name_length, strlen(c.instance));
        }
    }
}

namespace {

// One entry of a stage's inputs or outputs as the reader lists it; a block's
// members follow it as "block.member" at their offsets, without elements.
struct InterfaceRow {
    std::string name;
    uint32_t semantics;
    uint32_t location;
    uint32_t components;
    uint32_t elements;
    bool operator==(const InterfaceRow&) const = default;
};

// The rows of a symbol list; every symbol is active and, when `stored`,
// every member of a block is stored.
std::vector<InterfaceRow> InterfaceRows(const cmpbe_chunk_SSYM& list, bool stored)
{
    std::vector<InterfaceRow> rows;
    for (uint32_t i = 0; i < list.count; ++i) {
        const cmpbe_chunk_SYMB& s = list.symbols[i];
        const cmpbe_chunk_type* element = s.type.array != nullptr ? s.type.array->element : &s.type;
        rows.push_back({s.name, s.semantics, s.location,
                        element->scalar != nullptr ? element->scalar->component_count : 0u,
                        s.type.array != nullptr ? s.type.array->length : 0u});
        EXPECT_NE(s.flags & 0x04u, 0u) << s.name;  // active
        const cmpbe_chunk_interface_members* block = s.type.interface_members;
        for (uint32_t m = 0; block != nullptr && m < block->member_count; ++m) {
            const cmpbe_chunk_member& member = block->members[m];
            rows.push_back({std::string(s.name) + "." + member.name, member.semantics, member.offset,
                            member.type.scalar != nullptr ? member.type.scalar->component_count : 0u, 0u});
            if (stored) {
                EXPECT_NE(member.active & 0x04u, 0u) << member.name;
            }
        }
    }
    return rows;
}

void ExpectRows(const std::vector<InterfaceRow>& rows, const std::vector<InterfaceRow>& expected)
{
    EXPECT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size() && i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].semantics, expected[i].semantics);
        EXPECT_EQ(rows[i].location, expected[i].location);
        EXPECT_EQ(rows[i].components, expected[i].components);
        EXPECT_EQ(rows[i].elements, expected[i].elements);
    }
}

}  // namespace

// The per-vertex built-ins a tessellation or geometry stage writes are
// outputs of their own semantics (position 64, point size 65, clip
// distances 76 with their count), after the user outputs and in the
// locations that follow theirs; built-ins the stage only reads, or does not
// write, are none.  A control stage writes them as the members of its
// gl_PerVertex block (semantics 74; listed here as "block.member" at the
// member's offset), and its tessellation levels (60 outer, 61 inner) after
// them.
TEST(CompilerContainerReader, TessellationAndGeometryStagesListThePerVertexBuiltinsTheyWrite)
{
    const struct {
        const char* what;
        uint32_t stage;
        const char* source;
        std::vector<InterfaceRow> outputs;
    } cases[] = {
        {"control", CMPBE_V2_STAGE_TESS_CONTROL,
         "#version 320 es\n"
         "#extension GL_EXT_tessellation_point_size : require\n"
         "layout(vertices = 3) out;\n"
         "out vec4 ta[];\n"
         "layout(location = 4) out vec2 tb[];\n"
         "void main() {\n"
         "  ta[gl_InvocationID] = vec4(1.0); tb[gl_InvocationID] = vec2(0.0);\n"
         "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
         "  gl_out[gl_InvocationID].gl_PointSize = 2.0;\n"
         "  gl_TessLevelOuter[0] = 1.0;\n"
         "}\n",
         {{"ta", 0, 0, 4, 0},
          {"tb", 0, 4, 2, 0},
          {"gl_PerVertex", 74, 5, 1, 0},
          {"gl_PerVertex.gl_Position", 64, 0, 4, 0},
          {"gl_PerVertex.gl_PointSize", 65, 1, 1, 0},
          {"gl_TessLevelOuter", 60, 7, 1, 4}}},
        {"evaluation", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 320 es\n"
         "layout(triangles) in;\n"
         "out vec4 e;\n"
         "out float f[2];\n"
         "void main() {\n"
         "  e = vec4(gl_TessCoord, 1.0); f[0] = 0.0; f[1] = 1.0;\n"
         "  gl_Position = gl_in[0].gl_Position;\n"
         "}\n",
         {{"e", 0, 0, 4, 0}, {"f", 0, 1, 1, 2}, {"gl_Position", 64, 3, 4, 0}}},
        // The front end offers GLSL ES no clip distances (it knows no
        // GL_EXT_clip_cull_distance); a text of a version that has them
        // shows their record.
        {"evaluation with clip distances", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 450\n"
         "layout(triangles) in;\n"
         "out float gl_ClipDistance[3];\n"
         "void main() { gl_ClipDistance[1] = 0.5; gl_Position = gl_in[0].gl_Position; }\n",
         {{"gl_Position", 64, 0, 4, 0}, {"gl_ClipDistance", 76, 1, 1, 3}}},
        {"geometry", CMPBE_V2_STAGE_GEOMETRY,
         "#version 320 es\n"
         "#extension GL_EXT_geometry_point_size : require\n"
         "layout(triangles) in;\n"
         "layout(points, max_vertices = 3) out;\n"
         "out vec4 g;\n"
         "void main() {\n"
         "  for (int i = 0; i < 3; ++i) {\n"
         "    g = gl_in[i].gl_Position; gl_PointSize = gl_in[i].gl_PointSize; gl_Position = g; EmitVertex();\n"
         "  }\n"
         "}\n",
         // and its own copies of both for transform feedback.
         {{"g", 0, 0, 4, 0},
          {"gl_Position", 64, 1, 4, 0},
          {"gl_PointSize", 65, 2, 1, 0},
          {"gl_orvanta_XFB_Position", 0, 3, 4, 0},
          {"gl_orvanta_XFB_PointSize", 0, 4, 1, 0}}},
        {"geometry reading the built-ins only", CMPBE_V2_STAGE_GEOMETRY,
         "#version 320 es\n"
         "#extension GL_EXT_geometry_point_size : require\n"
         "layout(triangles) in;\n"
         "layout(points, max_vertices = 1) out;\n"
         "out vec4 g;\n"
         "void main() { g = gl_in[0].gl_Position * gl_in[1].gl_PointSize; EmitVertex(); }\n",
         {{"g", 0, 0, 4, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = LinkImage(c.source, c.stage);
        ASSERT_FALSE(image.empty());
        Arena arena;
        const cmpbe_chunk_CMMN* common = CommonOf(ReadTree(image, arena));
        ASSERT_NE(common, nullptr);
        ExpectRows(InterfaceRows(common->outputs, true), c.outputs);
    }
}

// The built-in inputs a stage reads follow its own inputs: the members of
// gl_in a tessellation or geometry stage reads as the members of its
// gl_PerVertex block (semantics 74, stored at the locations after the
// stage's own, listed here as "block.member" at the member's offset), and
// the values the stage is given by their own names without storage
// (location ~0), with the type codes the driver tests (vertex number 32,
// instance 34, window position 42, tessellation levels 60 and 61) or 1000
// plus their SPIR-V BuiltIn number; values the code does not read are none.
TEST(CompilerContainerReader, StagesListTheBuiltinInputsTheyRead)
{
    constexpr uint32_t NONE = CMPBE_SYMB_LOCATION_NONE;
    const struct {
        const char* what;
        uint32_t stage;
        const char* source;
        std::vector<InterfaceRow> inputs;
    } cases[] = {
        {"control", CMPBE_V2_STAGE_TESS_CONTROL,
         "#version 320 es\n"
         "layout(vertices = 3) out;\n"
         "in vec4 a[];\n"
         "out vec4 ta[];\n"
         "void main() {\n"
         "  ta[gl_InvocationID] = a[gl_InvocationID] + gl_in[gl_InvocationID].gl_Position;\n"
         "  gl_TessLevelOuter[0] = float(gl_PatchVerticesIn + gl_PrimitiveID);\n"
         "}\n",
         {{"a", 0, 0, 4, 0},
          {"gl_PerVertex", 74, 1, 1, 0},
          {"gl_PerVertex.gl_Position", 64, 0, 4, 0},
          {"gl_InvocationID", 1008, NONE, 1, 0},
          {"gl_PatchVerticesIn", 1014, NONE, 1, 0},
          {"gl_PrimitiveID", CMPBE_SEMANTICS_PRIMITIVE_ID, NONE, 1, 0}}},
        {"evaluation", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 320 es\n"
         "layout(triangles) in;\n"
         "void main() { gl_Position = vec4(gl_TessCoord, gl_TessLevelInner[1]); }\n",
         {{"gl_TessCoord", 1013, NONE, 3, 0}, {"gl_TessLevelInner", 61, NONE, 1, 2}}},
        {"geometry", CMPBE_V2_STAGE_GEOMETRY,
         "#version 320 es\n"
         "layout(points) in;\n"
         "layout(points, max_vertices = 1) out;\n"
         "void main() { gl_Position = gl_in[0].gl_Position * float(gl_PrimitiveIDIn); EmitVertex(); }\n",
         {{"gl_PerVertex", 74, 0, 1, 0},
          {"gl_PerVertex.gl_Position", 64, 0, 4, 0},
          {"gl_PrimitiveIDIn", CMPBE_SEMANTICS_PRIMITIVE_ID, NONE, 1, 0}}},
        {"geometry reading no built-in", CMPBE_V2_STAGE_GEOMETRY,
         "#version 320 es\n"
         "layout(points) in;\n"
         "layout(points, max_vertices = 1) out;\n"
         "void main() { gl_Position = vec4(1.0); EmitVertex(); }\n",
         {}},
        {"vertex", CMPBE_V2_STAGE_VERTEX,
         "#version 320 es\n"
         "in vec4 p;\n"
         "void main() { gl_Position = p * float(gl_VertexID + gl_InstanceID); }\n",
         {{"p", 0, 0, 4, 0}, {"gl_VertexID", 32, NONE, 1, 0}, {"gl_InstanceID", 34, NONE, 1, 0}}},
        {"fragment", CMPBE_V2_STAGE_FRAGMENT,
         "#version 320 es\n"
         "precision mediump float;\n"
         "out vec4 c;\n"
         "void main() { c = gl_FrontFacing ? gl_FragCoord : vec4(0.0); }\n",
         {{"gl_FrontFacing", 1017, NONE, 1, 0}, {"gl_FragCoord", 42, NONE, 4, 0}}},
        {"compute", CMPBE_V2_STAGE_COMPUTE,
         "#version 320 es\n"
         "layout(local_size_x = 1) in;\n"
         "layout(std430, binding = 0) buffer B { uvec3 n; };\n"
         "void main() { n = gl_NumWorkGroups + gl_LocalInvocationID; }\n",
         {{"gl_NumWorkGroups", 1024, NONE, 3, 0}, {"gl_LocalInvocationID", 1027, NONE, 3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = LinkImage(c.source, c.stage);
        ASSERT_FALSE(image.empty());
        Arena arena;
        const cmpbe_chunk_CMMN* common = CommonOf(ReadTree(image, arena));
        ASSERT_NE(common, nullptr);
        ExpectRows(InterfaceRows(common->inputs, false), c.inputs);
    }
}

namespace {

// The semantics of the outputs an executable exports, in export order.
std::vector<uint32_t> ExportedSemantics(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& ebin)
{
    std::vector<uint32_t> semantics;
    for (uint32_t i = 0; i < ebin.exports.count; ++i) {
        const uint32_t index = ebin.exports.entries[i].symbol_index;
        semantics.push_back(index < common.outputs.count ? common.outputs.symbols[index].semantics : ~0U);
    }
    return semantics;
}

std::vector<uint32_t> OutputSemantics(const cmpbe_chunk_CMMN& common)
{
    std::vector<uint32_t> semantics;
    for (uint32_t i = 0; i < common.outputs.count; ++i) {
        semantics.push_back(common.outputs.symbols[i].semantics);
    }
    return semantics;
}

}  // namespace

// A Vulkan stage's per-vertex built-ins are outputs of their own semantics
// when, and only when, the code writes them (position 64, point size 65,
// clip distances 76 with their count); the vertex stage's binning
// executable exports them ahead of the user outputs, position first, and
// its rendering one the same but the position.
TEST(CompilerContainerReader, VulkanStagesListThePerVertexBuiltinsTheyWrite)
{
    constexpr uint32_t POSITION = 64, POINT_SIZE = 65, CLIP = 76;
    // A built-in outside the per-vertex block keeps its own semantics.
    constexpr uint32_t TESS_LEVEL_OUTER = 1000 + 11;
    const struct Case {
        const char* name;
        uint32_t stage;
        const char* source;
        std::vector<uint32_t> outputs;   // semantics of the listed outputs, in the module's order
        std::vector<uint32_t> binning;   // of the binning executable's exports (vertex stages)
        std::vector<uint32_t> rendering; // of the rendering executable's
    } cases[] = {
        {"vertex writing the position", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nlayout(location = 0) out vec4 c;\n"
         "void main() { gl_Position = vec4(1.0); c = vec4(0.5); }\n",
         {POSITION, 0}, {POSITION, 0}, {0}},
        {"vertex writing one position component", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nvoid main() { gl_Position.y = 2.0; }\n", {POSITION}, {POSITION}, {}},
        {"vertex writing only the point size", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nlayout(location = 0) out vec4 c;\n"
         "void main() { gl_PointSize = 2.0; c = vec4(0.5); }\n",
         {POINT_SIZE, 0}, {POINT_SIZE, 0}, {POINT_SIZE, 0}},
        {"vertex writing the point size and the position", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nlayout(location = 0) out vec4 c;\n"
         "void main() { gl_PointSize = 2.0; gl_Position = vec4(1.0); c = vec4(0.5); }\n",
         {POSITION, POINT_SIZE, 0}, {POSITION, POINT_SIZE, 0}, {POINT_SIZE, 0}},
        {"vertex writing no built-in", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(0.5); }\n", {0}, {0}, {0}},
        {"vertex writing the position and clip distances", CMPBE_V2_STAGE_VERTEX,
         "#version 450\nout float gl_ClipDistance[2];\n"
         "void main() { gl_Position = vec4(1.0); gl_ClipDistance[1] = 0.5; }\n",
         {POSITION, CLIP}, {POSITION, CLIP}, {CLIP}},
        {"control stage writing its point's position", CMPBE_V2_STAGE_TESS_CONTROL,
         "#version 450\nlayout(vertices = 3) out;\n"
         "void main() { gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
         "  gl_TessLevelOuter[0] = 1.0; }\n",
         {POSITION, TESS_LEVEL_OUTER}, {}, {}},
        {"evaluation stage writing the position", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 450\nlayout(triangles) in;\nvoid main() { gl_Position = gl_in[0].gl_Position; }\n",
         {POSITION}, {}, {}},
        {"geometry stage writing the position and point size", CMPBE_V2_STAGE_GEOMETRY,
         "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
         "void main() { gl_Position = gl_in[0].gl_Position; gl_PointSize = 1.0; EmitVertex(); }\n",
         {POSITION, POINT_SIZE}, {}, {}},
        {"geometry stage writing no position", CMPBE_V2_STAGE_GEOMETRY,
         "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
         "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); EmitVertex(); }\n",
         {0}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image;
        ASSERT_TRUE(CompileOne(c.source, strlen(c.source), c.stage, image));
        Arena arena;
        const cmpbe_chunk_DBS2* root = ReadTree(image, arena);
        const cmpbe_chunk_CMMN* common = CommonOf(root);
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(OutputSemantics(*common), c.outputs);
        for (uint32_t i = 0; i < common->outputs.count; ++i) {
            const cmpbe_chunk_SYMB& s = common->outputs.symbols[i];
            if (s.semantics == POSITION) {
                ASSERT_NE(s.type.scalar, nullptr);
                EXPECT_EQ(s.type.scalar->component_count, 4u);
                EXPECT_EQ(s.io_location, CMPBE_SYMB_IO_LOCATION_NONE);
            }
            if (s.semantics == CLIP) {
                ASSERT_NE(s.type.array, nullptr);
                EXPECT_EQ(s.type.array->length, 2u);
            }
        }
        if (c.stage != CMPBE_V2_STAGE_VERTEX) {
            continue;
        }
        ASSERT_EQ(common->ebin_count, 2u);
        for (uint32_t e = 0; e < common->ebin_count; ++e) {
            const cmpbe_chunk_EBIN& ebin = common->ebins[e];
            const bool binning = ebin.variant == 0x80000;
            EXPECT_EQ(ExportedSemantics(*common, ebin), binning ? c.binning : c.rendering) << ebin.variant;
        }
    }
}

// A GLSL ES fragment stage that writes its depth says so in its
// executable's flags (0x8), from the single compile and from a link's
// compile alike; gl_FragDepth is no symbol of the stage's (the language's
// built-ins are no program resources).
TEST(CompilerContainerReader, GlesFragmentStagesWritingDepthSayWhere)
{
    const struct Case {
        const char* name;
        const char* source;
        uint32_t flags;
    } cases[] = {
        {"ES 3.00 depth and colour",
         "#version 300 es\nprecision mediump float;\nout vec4 o;\n"
         "void main() { o = vec4(1.0); gl_FragDepth = 0.25; }\n",
         0x8},
        {"ES 3.00 colour only", "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n",
         0},
        {"ES 1.00 through the extension",
         "#extension GL_EXT_frag_depth : require\nprecision mediump float;\n"
         "void main() { gl_FragColor = vec4(1.0); gl_FragDepthEXT = 0.5; }\n",
         0x8},
        {"ES 1.00 colour only", "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadStage stage(GlesImage(c.source, CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        ASSERT_EQ(common.ebin_count, 1u);
        EXPECT_EQ(common.ebins[0].flags, c.flags);
        for (uint32_t i = 0; i < common.outputs.count; ++i) {
            EXPECT_NE(common.outputs.symbols[i].semantics, 0x44u);
        }
    }
}

// A GLES fragment stage's blend_support qualifiers reach its control
// record, one bit per advanced equation in equation order and all fifteen
// for all_equations; a stage without one has no record.  A container whose
// record names no equation, or a bit past the last, is refused.
TEST(CompilerContainerReader, GlesFragmentStagesCarryTheirBlendSupport)
{
    const auto source = [](const std::string& qualifiers) {
        std::string text = "#version 320 es\nprecision mediump float;\n";
        if (!qualifiers.empty()) {
            text += "layout(" + qualifiers + ") out;\n";
        }
        return text + "out vec4 o;\nvoid main() { o = vec4(1.0); }\n";
    };
    const struct Case {
        const char* qualifiers;
        uint32_t mask;  // 0: no control record
    } cases[] = {
        {"", 0},
        {"blend_support_multiply", 0x1},
        {"blend_support_hsl_luminosity", 0x4000},
        {"blend_support_screen, blend_support_exclusion", 0x2 | 0x400},
        {"blend_support_all_equations", 0x7FFF},
        {"blend_support_all_equations, blend_support_overlay", 0x7FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qualifiers);
        const ReadStage stage(GlesImage(source(c.qualifiers).c_str(), CMPBE_V2_STAGE_FRAGMENT));
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        if (c.mask == 0) {
            EXPECT_EQ(stage.root->fragment->control, nullptr);
            continue;
        }
        ASSERT_NE(stage.root->fragment->control, nullptr);
        EXPECT_EQ(stage.root->fragment->control->blend_support, c.mask);
    }
    const std::vector<uint8_t> image = GlesImage(source("blend_support_darken").c_str(), CMPBE_V2_STAGE_FRAGMENT);
    const uint8_t tag[4] = {'G', 'L', 'B', 'S'};
    const auto at = std::search(image.begin(), image.end(), tag, tag + 4);
    ASSERT_NE(at, image.end());
    const size_t payload = static_cast<size_t>(at - image.begin()) + 8;
    const Mutant refused[] = {
        {"no equation", WithWord(image, payload, 0)},
        {"an equation past the known ones", WithWord(image, payload, 0x8000)},
        {"a mask past 16 bits", WithWord(image, payload, 0x10008)},
    };
    ExpectVerdicts(refused);
}

// gl_FragDepth is the fragment stage's depth output (0x44) and its
// executable says the shader supplies the depth (flag 0x8); a stage that
// does not write it has neither.
TEST(CompilerContainerReader, VulkanFragmentStagesWritingDepthSayWhere)
{
    const struct Case {
        const char* name;
        const char* source;
        bool depth;
    } cases[] = {
        {"depth and colour",
         "#version 450\nlayout(location = 0) out vec4 o;\n"
         "void main() { o = vec4(1.0); gl_FragDepth = 0.25; }\n",
         true},
        {"depth only", "#version 450\nvoid main() { gl_FragDepth = gl_FragCoord.z * 0.5; }\n", true},
        {"colour only", "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image;
        ASSERT_TRUE(CompileOne(c.source, strlen(c.source), CMPBE_V2_STAGE_FRAGMENT, image));
        const ReadStage stage(image);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        uint32_t depthOutputs = 0;
        for (uint32_t i = 0; i < common.outputs.count; ++i) {
            const cmpbe_chunk_SYMB& s = common.outputs.symbols[i];
            if (s.semantics == 0x44) {
                ++depthOutputs;
                EXPECT_EQ(s.io_location, CMPBE_SYMB_IO_LOCATION_NONE);
            }
        }
        EXPECT_EQ(depthOutputs, c.depth ? 1u : 0u);
        ASSERT_GE(common.ebin_count, 1u);
        EXPECT_EQ(common.ebins[0].flags & 0x8u, c.depth ? 0x8u : 0u);
        // No render target stands for the depth.
        EXPECT_EQ(stage.root->fragment->output_var_count, c.depth && strstr(c.source, "out vec4") == nullptr ? 0u : 1u);
    }
}

// A stage that counts reads its counter buffers' addresses from its
// constant area, which the default-block uniforms never take from them:
// when the uniforms just fit in front of them the addresses follow in the
// area's last 256 bytes; when the uniforms fill the area or outgrow it (the
// single compile and the link's compile alike) the addresses still take
// those bytes and the uniforms that would overlap them stay in memory.
TEST(CompilerContainerReader, GlesCounterAddressesKeepTheirRoomInTheConstantArea)
{
    const auto source = [](int vectors) {
        return "#version 310 es\nlayout(local_size_x = 4) in;\nuniform vec4 u[" + std::to_string(vectors) +
               "];\nlayout(binding = 0) uniform atomic_uint hits;\n"
               "layout(std430, binding = 0) buffer B { vec4 v; };\n"
               "void main() { v = u[gl_LocalInvocationIndex]; atomicCounterIncrement(hits); }\n";
    };
    for (const int vectors : {240, 241, 256}) {
        SCOPED_TRACE(vectors);
        const std::string text = source(vectors);
        for (const std::vector<uint8_t>& image :
             {GlesImage(text.c_str(), CMPBE_V2_STAGE_COMPUTE), LinkImage(text.c_str(), CMPBE_V2_STAGE_COMPUTE)}) {
            const ReadStage stage(image);
            ASSERT_TRUE(stage.Read());
            ASSERT_NE(stage.root->compute, nullptr);
            const cmpbe_chunk_CMMN& common = stage.root->compute->common;
            ASSERT_GE(common.ebin_count, 1u);
            const cmpbe_chunk_EBIN& ebin = common.ebins[0];
            bool counters = false;
            bool values = false;
            for (uint32_t r = 0; r < ebin.reloc_count; ++r) {
                const cmpbe_chunk_RLOC& reloc = ebin.relocs[r];
                ASSERT_LT(reloc.symbol_index, common.uniforms.count);
                const cmpbe_chunk_SYMB& s = common.uniforms.symbols[reloc.symbol_index];
                const std::string name(s.name, s.name_length);
                if (name == "gl_orvanta_AtomicCounters") {
                    counters = true;
                    EXPECT_EQ(reloc.rmu_offset, 3840u);
                    EXPECT_EQ(reloc.size, 256u);
                } else if (name == "u[0]" || name == "u") {
                    values = true;
                    EXPECT_EQ(reloc.rmu_offset, 0u);
                    EXPECT_EQ(reloc.size, 3840u);
                }
            }
            EXPECT_TRUE(counters);
            EXPECT_EQ(values, vectors == 240);
            EXPECT_EQ(ebin.register_count, 1024u);
        }
    }
}

namespace {

// A varying's precision is in its scalar record's tag only when its
// declaration names one (with the symbol's precision flag); a default
// precision leaves tag and flag clear, and the qualifier word keeps only
// the interpolation.  Structure and block members carry their own.
TEST(CompilerContainerReader, GlesVaryingsCarryTheirDeclaredPrecisions)
{
    const char* const source =
        "#version 320 es\nprecision mediump float;\n"
        "struct S { lowp float a; vec2 b; };\n"
        "flat in highp vec4 high;\n"
        "in vec4 standard;\n"
        "in lowp mat2 low[2];\n"
        "in S s;\n"
        "in Data { vec2 plain; highp float exact; } data;\n"
        "out vec4 color;\n"
        "void main() { color = high + standard + low[1][0].xyxy + vec4(s.a, s.b, 1.0) + "
        "vec4(data.plain, data.exact, 1.0); }\n";
    const ReadStage stage(GlesImage(source, CMPBE_V2_STAGE_FRAGMENT));
    ASSERT_TRUE(stage.Read());
    const cmpbe_chunk_SSYM& inputs = stage.root->fragment->common.inputs;
    ASSERT_EQ(inputs.count, 5u);
    const auto leaf = [](const cmpbe_chunk_type& type) {
        const cmpbe_chunk_type* t = type.array != nullptr ? type.array->element : &type;
        return t->matrix != nullptr ? t->matrix->column : t->scalar;
    };
    const struct {
        const char* name;
        uint32_t flag;
        uint8_t tag;
        uint32_t qualifier;
    } cases[] = {{"high", 0x20, 3, 2}, {"standard", 0, 0, 0}, {"low", 0x20, 1, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        const cmpbe_chunk_SYMB& symbol = inputs.symbols[i];
        EXPECT_EQ(std::string(symbol.name, symbol.name_length), cases[i].name);
        EXPECT_EQ(symbol.flags & 0x20u, cases[i].flag);
        const cmpbe_chunk_scalar* scalar = leaf(symbol.type);
        ASSERT_NE(scalar, nullptr);
        EXPECT_EQ(scalar->tag, cases[i].tag);
        EXPECT_EQ(scalar->aux_qualifier, cases[i].qualifier);
    }
    // A structure or block is flagged when a member names a precision; each
    // member carries its own, flagged in its own flag word.
    const cmpbe_chunk_SYMB& s = inputs.symbols[3];
    EXPECT_EQ(s.flags & 0x20u, 0x20u);
    ASSERT_NE(s.type.members, nullptr);
    ASSERT_EQ(s.type.members->member_count, 2u);
    EXPECT_EQ(s.type.members->members[0].type.scalar->tag, 1u);
    EXPECT_EQ(s.type.members->members[0].active & 0x20u, 0x20u);
    EXPECT_EQ(s.type.members->members[1].type.scalar->tag, 0u);
    EXPECT_EQ(s.type.members->members[1].active & 0x20u, 0u);
    EXPECT_EQ(s.type.members->members[0].type.scalar->aux_qualifier, 0u);
    const cmpbe_chunk_SYMB& data = inputs.symbols[4];
    EXPECT_EQ(std::string(data.name, data.name_length), "Data");
    EXPECT_EQ(data.flags & 0x20u, 0x20u);
    ASSERT_NE(data.type.interface_members, nullptr);
    ASSERT_EQ(data.type.interface_members->member_count, 2u);
    EXPECT_EQ(data.type.interface_members->members[0].type.scalar->tag, 0u);
    EXPECT_EQ(data.type.interface_members->members[1].type.scalar->tag, 3u);
}

// An interface block between stages is one symbol named by its block
// name, whose members are the block's member records (with the instance
// name, when it has one): one location per member, one varying entry per
// member.  The built-in gl_PerVertex block is not listed.
TEST(CompilerContainerReader, GlesInterfaceBlockVaryingsCarryTheirMembers)
{
    const char* const fragment =
        "#version 320 es\nprecision mediump float;\n"
        "in Data { vec3 normal; float gloss; } ins;\n"
        "in vec4 after;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(ins.normal, ins.gloss) + after; }\n";
    const ReadStage stage(GlesImage(fragment, CMPBE_V2_STAGE_FRAGMENT));
    ASSERT_TRUE(stage.Read());
    const cmpbe_chunk_SSYM& inputs = stage.root->fragment->common.inputs;
    ASSERT_EQ(inputs.count, 2u);
    const cmpbe_chunk_SYMB& data = inputs.symbols[0];
    EXPECT_EQ(std::string(data.name, data.name_length), "Data");
    EXPECT_EQ(data.location, 0u);
    EXPECT_EQ(inputs.symbols[1].location, 2u);
    EXPECT_EQ(data.type.members, nullptr);
    ASSERT_NE(data.type.interface_members, nullptr);
    ASSERT_NE(data.type.interface_members->extra, nullptr);
    EXPECT_EQ(std::string(data.type.interface_members->extra->name, data.type.interface_members->extra->name_length),
              "ins");
    ASSERT_EQ(data.type.interface_members->member_count, 2u);
    const cmpbe_chunk_member& normal = data.type.interface_members->members[0];
    const cmpbe_chunk_member& gloss = data.type.interface_members->members[1];
    EXPECT_EQ(std::string(normal.name, normal.name_length), "normal");
    EXPECT_EQ(std::string(gloss.name, gloss.name_length), "gloss");
    EXPECT_EQ(gloss.offset, 1u);
    const auto* varyings = static_cast<const cmpbe_chunk_GLES_VARY*>(stage.root->fragment->common.ebins[0].varyings);
    ASSERT_NE(varyings, nullptr);
    ASSERT_EQ(varyings->count, 3u);
    const uint32_t entries[3][2] = {{0, 0}, {0, 1}, {1, 0}};  // {input, leaf}
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(varyings->entries[i].input_index, entries[i][0]) << i;
        EXPECT_EQ(varyings->entries[i].leaf_index, entries[i][1]) << i;
    }

    const char* const vertex = "#version 320 es\nout gl_PerVertex { vec4 gl_Position; };\n"
                               "out vec4 shade;\nvoid main() { shade = vec4(1.0); gl_Position = shade; }\n";
    const ReadStage vertex_stage(GlesImage(vertex, CMPBE_V2_STAGE_VERTEX));
    ASSERT_TRUE(vertex_stage.Read());
    ASSERT_NE(vertex_stage.root->vertex, nullptr);
    ASSERT_NE(vertex_stage.root->vertex->common, nullptr);
    const cmpbe_chunk_SSYM& outputs = vertex_stage.root->vertex->common->outputs;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        EXPECT_EQ(outputs.symbols[i].type.interface_members, nullptr)
            << std::string(outputs.symbols[i].name, outputs.symbols[i].name_length);
    }
}

// A structure varying is one symbol whose type carries the structure's
// member records: one location per member, the next varying after them,
// and one varying entry per member, each of its own class.  A structure
// without members, a member that is no basic value and a matrix chunk on
// a structure are refused, and a mutated image is read or refused whole.
TEST(CompilerContainerReader, GlesStructureVaryingsCarryTheirMembers)
{
    const char* const source =
        "#version 300 es\nprecision mediump float;\n"
        "struct Surface { vec3 normal; float gloss; vec2 uv; };\n"
        "in Surface surface;\n"
        "in vec4 after;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(surface.normal, surface.gloss + surface.uv.x) + after; }\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(good.empty());
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_SSYM& inputs = stage.root->fragment->common.inputs;
        ASSERT_EQ(inputs.count, 2u);
        const cmpbe_chunk_SYMB& surface = inputs.symbols[0];
        EXPECT_EQ(std::string(surface.name, surface.name_length), "surface");
        EXPECT_EQ(surface.location, 0u);
        EXPECT_EQ(inputs.symbols[1].location, 3u);
        ASSERT_NE(surface.type.members, nullptr);
        EXPECT_EQ(surface.type.interface_members, nullptr);
        ASSERT_EQ(surface.type.members->member_count, 3u);
        ASSERT_NE(surface.type.members->type_name, nullptr);
        EXPECT_EQ(std::string(surface.type.members->type_name, surface.type.members->type_name_length), "Surface");
        EXPECT_EQ(surface.type.members->type_name[7], '\0');
        EXPECT_EQ(surface.type.members->byte_size, 24u);  // vec3, float, vec2
        const struct {
            const char* name;
            uint32_t offset;
            uint32_t components;
        } members[] = {{"normal", 0, 3}, {"gloss", 1, 1}, {"uv", 2, 2}};
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(members[i].name);
            const cmpbe_chunk_member& m = surface.type.members->members[i];
            EXPECT_EQ(std::string(m.name, m.name_length), members[i].name);
            EXPECT_EQ(m.offset, members[i].offset);
            ASSERT_NE(m.type.scalar, nullptr);
            EXPECT_EQ(m.type.scalar->base_kind, 1u);
            EXPECT_EQ(m.type.scalar->component_count, members[i].components);
        }
        const auto* varyings =
            static_cast<const cmpbe_chunk_GLES_VARY*>(stage.root->fragment->common.ebins[0].varyings);
        ASSERT_NE(varyings, nullptr);
        ASSERT_EQ(varyings->count, 4u);
        const uint32_t entries[4][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}};  // {input, leaf}
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(varyings->entries[i].input_index, entries[i][0]) << i;
            EXPECT_EQ(varyings->entries[i].leaf_index, entries[i][1]) << i;
        }
    }
    const size_t symbol = ChunkAt(good, "SYMB");
    const size_t member = ChunkAt(good, "MEMB");
    const size_t type = ChunkAt(good, "STYP");
    ASSERT_NE(symbol, 0u);
    ASSERT_NE(member, 0u);
    // The type chunk follows its symbol at once: {name length, "Surface"}.
    ASSERT_EQ(type, symbol + 8 + 56 + 8);
    const uint8_t type_chunk[] = {'S', 'T', 'Y', 'P', 11, 0, 0, 0, 7, 0, 0, 0,
                                  'S', 'u', 'r', 'f', 'a', 'c', 'e', 0};
    ASSERT_NO_FATAL_FAILURE(ExpectBytesAt(good, type, type_chunk));
    const Mutant cases[] = {
        {"members after a basic symbol", WithWord(good, symbol + 8 + 32, 1)},
        {"a sampler member", WithWord(good, member + 8 + 16, 5)},
        {"a member of no class", WithWord(good, member + 8 + 16, 0)},
        {"a type name longer than its chunk", WithWord(good, type + 8, 8)},
        {"a type name shorter than its chunk", WithWord(good, type + 8, 6)},
        {"a type name past the name limit", WithWord(good, type + 8, 0xFFFFFFF8u)},
        {"a structure size past the i32 range", WithWord(good, symbol + 8 + 48, 0x80000000u)},
        {"the type chunk of a block", WithWord(good, symbol + 8 + 32, 10)},
        {"a structure without its type chunk", WithoutChunk(good, type)},
    };
    ExpectVerdicts(cases);
    const uint32_t specials[] = {0, 1, 4, 6, 10, 0xFFFF, 0xFFFFFFFF};
    TouchEachReadMutant(good, symbol, 20261219, 2000, specials, [](const cmpbe_chunk_DBS2& root) {
        if (root.fragment == nullptr) {
            return;
        }
        // Touch what the drivers read of the varyings.
        const cmpbe_chunk_SSYM& inputs = root.fragment->common.inputs;
        const auto* varyings = static_cast<const cmpbe_chunk_GLES_VARY*>(root.fragment->common.ebins[0].varyings);
        for (uint32_t i = 0; varyings != nullptr && i < varyings->count; ++i) {
            ASSERT_LT(varyings->entries[i].input_index, inputs.count);
        }
        for (uint32_t i = 0; i < inputs.count; ++i) {
            const cmpbe_chunk_type& type = inputs.symbols[i].type;
            const cmpbe_chunk_type* element = type.array != nullptr ? type.array->element : &type;
            if (element->members != nullptr) {
                ASSERT_NE(element->members->type_name, nullptr);
                std::string name(element->members->type_name, element->members->type_name_length + 1);
                ASSERT_EQ(name.back(), '\0');
            }
            for (uint32_t k = 0; element->members != nullptr && k < element->members->member_count; ++k) {
                const cmpbe_chunk_type& member = element->members->members[k].type;
                const cmpbe_chunk_type* leaf = member.array != nullptr ? member.array->element : &member;
                volatile uint32_t sink = leaf->scalar->base_kind;
                (void)sink;
            }
        }
    });
}

// Structures nest: a default-block uniform of structure type is one
// symbol whose members lie at their byte offsets (a vec4 slot per element,
// a matrix one per column), a member that is a structure or an array of
// them has its own members, type name and size; an interface block's
// member may be a structure, and a block member keeps its own
// interpolation.  A structure member's count, type chunk and members are
// read whole or the image is refused.
TEST(CompilerContainerReader, GlesNestedStructuresCarryTheirMembers)
{
    const char* const source =
        "#version 320 es\nprecision mediump float;\n"
        "struct Inner { float a; vec2 b; };\n"
        "struct Outer { vec4 c; Inner inner[2]; mat3 m; };\n"
        "uniform Outer u;\n"
        "in Data { flat int id; Inner s; } ins;\n"
        "out vec4 color;\n"
        "void main() { color = u.c + vec4(ins.s.b, ins.s.a + u.inner[1].b.x, float(ins.id)) + u.m[2].xyzx; }\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(good.empty());
    const auto name_of = [](const char* name, uint32_t length) { return std::string(name, length); };
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_SSYM& uniforms = stage.root->fragment->common.uniforms;
        ASSERT_EQ(uniforms.count, 1u);
        const cmpbe_chunk_SYMB& u = uniforms.symbols[0];
        EXPECT_EQ(name_of(u.name, u.name_length), "u");
        EXPECT_EQ(u.location, 0u);
        ASSERT_NE(u.type.members, nullptr);
        EXPECT_EQ(name_of(u.type.members->type_name, u.type.members->type_name_length), "Outer");
        EXPECT_EQ(u.type.members->byte_size, 128u);  // vec4, 2 x {float, vec2}, mat3
        ASSERT_EQ(u.type.members->member_count, 3u);
        const cmpbe_chunk_member* outer = u.type.members->members;
        EXPECT_EQ(name_of(outer[0].name, outer[0].name_length), "c");
        EXPECT_EQ(outer[0].offset, 0u);
        EXPECT_EQ(name_of(outer[1].name, outer[1].name_length), "inner");
        EXPECT_EQ(outer[1].offset, 16u);
        ASSERT_NE(outer[1].type.array, nullptr);
        EXPECT_EQ(outer[1].type.array->length, 2u);
        const cmpbe_chunk_type* inner = outer[1].type.array->element;
        ASSERT_NE(inner->members, nullptr);
        EXPECT_EQ(name_of(inner->members->type_name, inner->members->type_name_length), "Inner");
        EXPECT_EQ(inner->members->type_name[5], '\0');
        EXPECT_EQ(inner->members->byte_size, 32u);
        ASSERT_EQ(inner->members->member_count, 2u);
        EXPECT_EQ(name_of(inner->members->members[1].name, inner->members->members[1].name_length), "b");
        EXPECT_EQ(inner->members->members[1].offset, 16u);
        ASSERT_NE(inner->members->members[1].type.scalar, nullptr);
        EXPECT_EQ(inner->members->members[1].type.scalar->component_count, 2u);
        EXPECT_EQ(name_of(outer[2].name, outer[2].name_length), "m");
        EXPECT_EQ(outer[2].offset, 80u);
        ASSERT_NE(outer[2].type.matrix, nullptr);
        EXPECT_EQ(outer[2].type.matrix->column_count, 3u);
        // The whole structure is copied into the constant area.
        const cmpbe_chunk_EBIN& ebin = stage.root->fragment->common.ebins[0];
        ASSERT_EQ(ebin.reloc_count, 1u);
        EXPECT_EQ(ebin.relocs[0].symbol_index, 0u);
        EXPECT_EQ(ebin.relocs[0].rmu_offset, 0u);
        EXPECT_EQ(ebin.relocs[0].size, 128u);
        EXPECT_EQ(ebin.register_count, 32u);

        const cmpbe_chunk_SSYM& inputs = stage.root->fragment->common.inputs;
        ASSERT_EQ(inputs.count, 1u);
        const cmpbe_chunk_SYMB& data = inputs.symbols[0];
        ASSERT_NE(data.type.interface_members, nullptr);
        ASSERT_EQ(data.type.interface_members->member_count, 2u);
        const cmpbe_chunk_member& id = data.type.interface_members->members[0];
        const cmpbe_chunk_member& s = data.type.interface_members->members[1];
        ASSERT_NE(id.type.scalar, nullptr);
        EXPECT_EQ(id.type.scalar->aux_qualifier & 7u, Compiler::INTERPOLATION_FLAT);
        EXPECT_EQ(name_of(s.name, s.name_length), "s");
        EXPECT_EQ(s.offset, 1u);
        ASSERT_NE(s.type.members, nullptr);
        EXPECT_EQ(name_of(s.type.members->type_name, s.type.members->type_name_length), "Inner");
        EXPECT_EQ(s.type.members->byte_size, 12u);
        ASSERT_EQ(s.type.members->member_count, 2u);
        EXPECT_EQ(s.type.members->members[1].offset, 1u);
        EXPECT_EQ(s.type.members->members[0].type.scalar->aux_qualifier & 7u, 0u);
        const auto* varyings =
            static_cast<const cmpbe_chunk_GLES_VARY*>(stage.root->fragment->common.ebins[0].varyings);
        ASSERT_NE(varyings, nullptr);
        ASSERT_EQ(varyings->count, 3u);  // id, s.a, s.b
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(varyings->entries[i].input_index, 0u) << i;
            EXPECT_EQ(varyings->entries[i].leaf_index, i) << i;
        }
    }
    // The block member "s": its record, then its type chunk {name length,
    // byte size, "Inner"}.
    const size_t s_at = MemberChunk(good, "s");
    ASSERT_NE(s_at, 0u);
    const size_t type_at = s_at + 8 + 40;
    const uint8_t type_chunk[] = {'S', 'T', 'Y', 'P', 13, 0, 0, 0, 5, 0, 0, 0, 12, 0, 0, 0,
                                  'I', 'n', 'n', 'e', 'r', 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(ExpectBytesAt(good, type_at, type_chunk));
    const Mutant cases[] = {
        {"more members than follow", WithWord(good, s_at + 8 + 20, 3)},
        {"members past the limit", WithWord(good, s_at + 8 + 20, 1025)},
        {"a structure's type chunk after a member of no structure", WithWord(good, s_at + 8 + 20, 0)},
        {"a type name longer than its chunk", WithWord(good, type_at + 8, 6)},
        {"a structure size past the i32 range", WithWord(good, type_at + 12, 0x80000000u)},
        {"a structure member without its type chunk", WithoutChunk(good, type_at)},
    };
    ExpectVerdicts(cases);
    // A mutated image is read whole or refused: every structure read has
    // its type name and as many members as it says.
    std::function<void(const cmpbe_chunk_type&)> walk = [&walk](const cmpbe_chunk_type& type) {
        const cmpbe_chunk_type* element = type.array != nullptr ? type.array->element : &type;
        const cmpbe_chunk_member* members = nullptr;
        uint32_t count = 0;
        if (element->members != nullptr) {
            ASSERT_NE(element->members->type_name, nullptr);
            ASSERT_EQ(element->members->type_name[element->members->type_name_length], '\0');
            members = element->members->members;
            count = element->members->member_count;
        } else if (element->interface_members != nullptr) {
            members = element->interface_members->members;
            count = element->interface_members->member_count;
        }
        for (uint32_t k = 0; k < count; ++k) {
            walk(members[k].type);
        }
    };
    const uint32_t specials[] = {0, 1, 2, 3, 6, 0xFFFF, 0xFFFFFFFF};
    TouchEachReadMutant(good, ChunkAt(good, "SYMB"), 20261220, 2000, specials, [&walk](const cmpbe_chunk_DBS2& root) {
        if (root.fragment == nullptr) {
            return;
        }
        for (const cmpbe_chunk_SSYM* list : {&root.fragment->common.inputs, &root.fragment->common.uniforms}) {
            for (uint32_t i = 0; i < list->count; ++i) {
                walk(list->symbols[i].type);
            }
        }
    });
}

// Members of an input block declared with locations of their own carry
// them in their record (the location flag and the location word), the
// members after them continuing from them; a structure's members carry
// none.  A location past 16 bits, a flagged member without a location and
// a located member of a structure are refused.
TEST(CompilerContainerReader, GlesBlockMembersCarryTheirOwnLocations)
{
    const char* const source =
        "#version 320 es\nprecision mediump float;\n"
        "struct Inner { float x; vec2 y; };\n"
        "layout(location = 1) in Data { vec4 a; layout(location = 5) vec2 b; Inner s; } ins;\n"
        "in Plain { vec4 p; } plain;\n"
        "out vec4 color;\n"
        "void main() { color = ins.a + ins.b.xyxy + vec4(ins.s.x) + plain.p; }\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(good.empty());
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_SSYM& inputs = stage.root->fragment->common.inputs;
        ASSERT_EQ(inputs.count, 2u);
        const cmpbe_chunk_SYMB& data = inputs.symbols[0];
        ASSERT_NE(data.type.interface_members, nullptr);
        ASSERT_EQ(data.type.interface_members->member_count, 3u);
        const cmpbe_chunk_member* members = data.type.interface_members->members;
        // The front end puts the block's location on its first member.
        EXPECT_EQ(data.io_location, CMPBE_SYMB_IO_LOCATION_NONE);
        const uint16_t expected[] = {1, 5, 6};
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(members[i].io_location, expected[i]);
            EXPECT_NE(members[i].active & Compiler::GLES_SYMBOL_LOCATION, 0u);
        }
        ASSERT_NE(members[2].type.members, nullptr);
        for (uint32_t i = 0; i < members[2].type.members->member_count; ++i) {
            EXPECT_EQ(members[2].type.members->members[i].io_location, CMPBE_SYMB_IO_LOCATION_NONE) << i;
            EXPECT_EQ(members[2].type.members->members[i].active & Compiler::GLES_SYMBOL_LOCATION, 0u) << i;
        }
        const cmpbe_chunk_member& p = inputs.symbols[1].type.interface_members->members[0];
        EXPECT_EQ(p.io_location, CMPBE_SYMB_IO_LOCATION_NONE);
        EXPECT_EQ(p.active & Compiler::GLES_SYMBOL_LOCATION, 0u);
        // The next input is placed past the members' locations.
        EXPECT_EQ(inputs.symbols[1].location, 8u);
    }
    const size_t b_at = MemberChunk(good, "b");
    ASSERT_NE(b_at, 0u);
    const uint8_t b_chunk[] = {
        'M', 'E', 'M', 'B', 37, 0, 0, 0,  //
        1, 0, 0, 0,                       // offset: after a
        6, 0, 0, 0,                       // flags: active, located
        5, 0, 0, 0,                       // location
        0, 0, 0, 0,                       // type code
        1, 0, 0, 0,                       // base kind
        2, 0, 0, 0,                       // components
        0, 0, 0, 0,                       // interpolation
        0, 0, 0, 0,                       // array length
        1, 0, 0, 0, 'b', 0, 0, 0,         // name
    };
    ASSERT_NO_FATAL_FAILURE(ExpectBytesAt(good, b_at, b_chunk));
    const size_t x_at = MemberChunk(good, "x");  // a member of the structure Inner
    ASSERT_NE(x_at, 0u);
    const Mutant cases[] = {
        {"a location past 16 bits", WithWord(good, b_at + 8 + 8, 0x10005)},
        {"a flagged member without a location", WithWord(good, b_at + 8 + 8, 0xFFFF)},
        {"a located member of a structure", WithWord(WithWord(good, x_at + 8 + 4, 4 | 2), x_at + 8 + 8, 3)},
    };
    ExpectVerdicts(cases);
}

// A uniform structure holding samplers is two structures of one name and
// type name: its values among the uniforms, at their byte offsets, and its
// samplers among the samplers, each at its slot inside the structure (a
// slot per element); nested structures keep only the members of their
// half, and a structure of nothing but samplers has no values half.  The
// reader refuses a sampler among values and a value among samplers.
TEST(CompilerContainerReader, GlesStructuresHoldingSamplersSplitIntoValuesAndSamplers)
{
    const char* const source =
        "#version 300 es\nprecision mediump float;\n"
        "struct Inner { sampler2D t; float f; };\n"
        "struct Only { samplerCube a; sampler2D b[2]; };\n"
        "struct S { sampler2D tex; vec4 c; Inner inner[2]; samplerCube cube; };\n"
        "uniform S s;\nuniform S arr[2];\nuniform Only only;\n"
        "out vec4 color;\n"
        "void main() { color = texture(s.tex, s.c.xy) + s.inner[1].f * texture(arr[1].inner[0].t, vec2(0.5))\n"
        "    + texture(arr[0].cube, s.c.xyz) + texture(only.b[1], vec2(0.25)); }\n";
    const std::vector<uint8_t> good = GlesImage(source, CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(good.empty());
    const auto name_of = [](const char* name, uint32_t length) { return std::string(name, length); };
    const auto find = [&name_of](const cmpbe_chunk_SSYM& list, const char* name) -> const cmpbe_chunk_SYMB* {
        for (uint32_t i = 0; i < list.count; ++i) {
            if (name_of(list.symbols[i].name, list.symbols[i].name_length) == name) {
                return &list.symbols[i];
            }
        }
        return nullptr;
    };
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_SSYM& uniforms = stage.root->fragment->common.uniforms;
        const cmpbe_chunk_SSYM& samplers = stage.root->fragment->common.samplers;
        EXPECT_EQ(find(uniforms, "only"), nullptr) << "a structure of samplers alone has no values";
        // Values: s {c @0, inner[2] {f @0, 16 bytes} @16}, 48 bytes; arr of
        // two behind it.
        const cmpbe_chunk_SYMB* values = find(uniforms, "s");
        ASSERT_NE(values, nullptr);
        ASSERT_NE(values->type.members, nullptr);
        // Both halves carry the declared name and a digest of the whole
        // declaration, so that the link compares each half against the
        // same declaration only.
        const std::string type_name = name_of(values->type.members->type_name, values->type.members->type_name_length);
        EXPECT_EQ(type_name.compare(0, 2, "S#"), 0) << type_name;
        EXPECT_EQ(type_name.size(), 10u) << type_name;
        EXPECT_EQ(values->type.members->byte_size, 48u);
        ASSERT_EQ(values->type.members->member_count, 2u);
        const cmpbe_chunk_member* c = &values->type.members->members[0];
        EXPECT_EQ(name_of(c->name, c->name_length), "c");
        EXPECT_EQ(c->offset, 0u);
        const cmpbe_chunk_member* inner = &values->type.members->members[1];
        EXPECT_EQ(name_of(inner->name, inner->name_length), "inner");
        EXPECT_EQ(inner->offset, 16u);
        ASSERT_NE(inner->type.array, nullptr);
        const cmpbe_chunk_members* inner_values = inner->type.array->element->members;
        ASSERT_NE(inner_values, nullptr);
        ASSERT_EQ(inner_values->member_count, 1u);
        EXPECT_EQ(name_of(inner_values->members[0].name, inner_values->members[0].name_length), "f");
        EXPECT_EQ(inner_values->byte_size, 16u);
        const cmpbe_chunk_SYMB* values_array = find(uniforms, "arr");
        ASSERT_NE(values_array, nullptr);
        // Each structure's values take bytes of their own.
        if (values_array->location > values->location) {
            EXPECT_GE(values_array->location, values->location + 48u);
        } else {
            EXPECT_GE(values->location, values_array->location + 96u);
        }

        // Samplers: s {tex @0, inner[2] {t @0} @1, cube @3}, 4 slots; arr of
        // two takes 8, only {a @0, b[2] @1} 3.
        const cmpbe_chunk_SYMB* slots = find(samplers, "s");
        const cmpbe_chunk_SYMB* slots_array = find(samplers, "arr");
        const cmpbe_chunk_SYMB* only = find(samplers, "only");
        ASSERT_NE(slots, nullptr);
        ASSERT_NE(slots_array, nullptr);
        ASSERT_NE(only, nullptr);
        ASSERT_NE(slots->type.members, nullptr);
        EXPECT_EQ(name_of(slots->type.members->type_name, slots->type.members->type_name_length), type_name);
        EXPECT_EQ(slots->type.members->byte_size, 4u);
        ASSERT_EQ(slots->type.members->member_count, 3u);
        const struct {
            const char* name;
            uint32_t offset;
            uint32_t kind;  // 0: a structure
            uint32_t length;
        } expected[] = {{"tex", 0, CMPBE_KIND_SAMPLER_2D, 0}, {"inner", 1, 0, 2}, {"cube", 3, CMPBE_KIND_SAMPLER_CUBE, 0}};
        for (uint32_t i = 0; i < 3; ++i) {
            const cmpbe_chunk_member& m = slots->type.members->members[i];
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(name_of(m.name, m.name_length), expected[i].name);
            EXPECT_EQ(m.offset, expected[i].offset);
            EXPECT_EQ(m.type.array != nullptr ? m.type.array->length : 0u, expected[i].length);
            const cmpbe_chunk_type* element = m.type.array != nullptr ? m.type.array->element : &m.type;
            if (expected[i].kind != 0) {
                ASSERT_NE(element->scalar, nullptr);
                EXPECT_EQ(element->scalar->base_kind, 5u);
                EXPECT_EQ(element->scalar->aux_qualifier, expected[i].kind);
            } else {
                ASSERT_NE(element->members, nullptr);
                EXPECT_EQ(name_of(element->members->type_name, element->members->type_name_length), "Inner");
                EXPECT_EQ(element->members->byte_size, 1u);
                ASSERT_EQ(element->members->member_count, 1u);
                EXPECT_EQ(name_of(element->members->members[0].name, element->members->members[0].name_length), "t");
            }
        }
        ASSERT_NE(slots_array->type.array, nullptr);
        EXPECT_EQ(slots_array->type.array->length, 2u);
        ASSERT_NE(only->type.members, nullptr);
        EXPECT_EQ(only->type.members->byte_size, 3u);
        // Every sampler has slots of its own.
        std::vector<uint32_t> bases = {slots->location, slots_array->location, only->location};
        std::vector<uint32_t> sizes = {4, 8, 3};
        std::vector<uint32_t> order = {0, 1, 2};
        std::sort(order.begin(), order.end(), [&bases](uint32_t a, uint32_t b) { return bases[a] < bases[b]; });
        for (uint32_t k = 1; k < 3; ++k) {
            EXPECT_EQ(bases[order[k]], bases[order[k - 1]] + sizes[order[k - 1]]);
        }
    }
    // The sampler member "tex": its record {slot 0, flags (active, stored,
    // the default low precision), no location, type code 0, kind 5, one
    // component, sampler2D, no array, name length 3}, its name.
    size_t tex_at = 0;  // the last one
    for (size_t at = MemberChunk(good, "tex"); at != 0; at = MemberChunk(good, "tex", at + 8)) {
        tex_at = at;
    }
    const size_t c_at = MemberChunk(good, "c");
    ASSERT_NE(tex_at, 0u);
    ASSERT_NE(c_at, 0u);
    const uint32_t flags = 0x04 | 0x10 | Compiler::GLES_SYMBOL_PRECISION | (1u << Compiler::GLES_PRECISION_SHIFT);
    const uint32_t words[] = {0, flags, 0xFFFF, 0, 5, 1, CMPBE_KIND_SAMPLER_2D, 0, 3};
    std::vector<uint8_t> record = {'M', 'E', 'M', 'B', 39, 0, 0, 0};
    for (uint32_t w : words) {
        record.insert(record.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
    }
    record.insert(record.end(), {'t', 'e', 'x', 0});
    ASSERT_NO_FATAL_FAILURE(ExpectBytesAt(good, tex_at, record));
    const Mutant cases[] = {
        {"a value in a structure of samplers", WithWord(good, tex_at + 8 + 16, 1)},
        {"a sampler of two components", WithWord(good, tex_at + 8 + 20, 2)},
        {"a sampler among a structure's values", WithWord(good, c_at + 8 + 16, 5)},
    };
    ExpectVerdicts(cases);
    // A mutated image is read whole or refused: a structure of samplers
    // holds samplers and structures of them only.
    std::function<void(const cmpbe_chunk_type&)> walk = [&walk](const cmpbe_chunk_type& type) {
        const cmpbe_chunk_type* element = type.array != nullptr ? type.array->element : &type;
        if (element->members == nullptr) {
            ASSERT_NE(element->scalar, nullptr);
            EXPECT_EQ(element->scalar->base_kind, 5u);
            return;
        }
        for (uint32_t k = 0; k < element->members->member_count; ++k) {
            walk(element->members->members[k].type);
        }
    };
    const uint32_t specials[] = {0, 1, 2, 4, 5, 6, 0xFFFF};
    TouchEachReadMutant(good, ChunkAt(good, "SYMB"), 20261221, 1000, specials, [&walk](const cmpbe_chunk_DBS2& root) {
        if (root.fragment == nullptr) {
            return;
        }
        const cmpbe_chunk_SSYM& samplers = root.fragment->common.samplers;
        for (uint32_t i = 0; i < samplers.count; ++i) {
            walk(samplers.symbols[i].type);
        }
    });
}

}  // namespace

namespace {

// The lengths of a type's array levels, outermost first.
std::vector<uint32_t> LevelsOf(const cmpbe_chunk_type& type)
{
    std::vector<uint32_t> levels;
    for (const cmpbe_chunk_type* at = &type; at->array != nullptr; at = at->array->element) {
        levels.push_back(at->array->length);
        if (at->array->element == nullptr) {
            break;
        }
    }
    return levels;
}

const char kArraysOfArrays[] =
    "#version 310 es\n"
    "layout(local_size_x = 1) in;\n"
    "uniform vec4 a[2][3];\n"
    "layout(std430, binding = 0) buffer B { float m[4][2][3]; vec2 t[][2]; } b;\n"
    "void main() { b.m[3][1][2] = a[1][2].x; b.t[5][1] = a[0][0].yz; }\n";

}  // namespace

// An array of arrays is one symbol (or member) whose own array length is
// its innermost level's; the levels above it come in a chunk just before
// it, "ADIM": their count, then each length outermost first.  The reader
// nests one array record per level, the outermost at the top, and an
// unsized last member has no length at its outermost level only.
TEST(CompilerContainerReader, GlesArraysOfArraysCarryTheirOuterLevels)
{
    const std::vector<uint8_t> image = LinkImage(kArraysOfArrays, CMPBE_V2_STAGE_COMPUTE);
    ASSERT_FALSE(image.empty());
    const size_t levels = ChunkAt(image, "ADIM");
    ASSERT_NE(levels, 0u);
    // "ADIM", 8 bytes: one level of 2, then the symbol a, whose own array
    // length word (@44 of its payload) is 3.
    const uint8_t want[] = {'A', 'D', 'I', 'M', 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + levels, image.begin() + levels + 16),
              std::vector<uint8_t>(want, want + 16));
    const size_t symbol = levels + 16;
    ASSERT_EQ(memcmp(image.data() + symbol, "SYMB", 4), 0);
    EXPECT_EQ(WordAt(image, symbol + 8 + 44), 3u);
    EXPECT_EQ(memcmp(image.data() + symbol + 8 + 56, "a", 1), 0);
    // The storage members' levels: m {4, 2} over 3; t {0} over 2.
    const size_t m = ChunkFrom(image, "ADIM", symbol);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(WordAt(image, m + 4), 12u);
    EXPECT_EQ(WordAt(image, m + 8), 2u);
    EXPECT_EQ(WordAt(image, m + 12), 4u);
    EXPECT_EQ(WordAt(image, m + 16), 2u);
    EXPECT_EQ(memcmp(image.data() + m + 20, "MEMB", 4), 0);
    const size_t t = ChunkFrom(image, "ADIM", m + 20);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(WordAt(image, t + 4), 8u);
    EXPECT_EQ(WordAt(image, t + 8), 1u);
    EXPECT_EQ(WordAt(image, t + 12), 0u);

    const ReadStage stage(image);
    ASSERT_TRUE(stage.Read());
    const cmpbe_chunk_CMMN& common = stage.root->compute->common;
    const cmpbe_chunk_SYMB* uniform = nullptr;
    for (uint32_t i = 0; i < common.uniforms.count; ++i) {
        uniform = strcmp(common.uniforms.symbols[i].name, "a") == 0 ? &common.uniforms.symbols[i] : uniform;
    }
    ASSERT_NE(uniform, nullptr);
    EXPECT_EQ(LevelsOf(uniform->type), (std::vector<uint32_t>{2, 3}));
    const cmpbe_chunk_type* leaf = uniform->type.array->element->array->element;
    ASSERT_NE(leaf->scalar, nullptr);
    EXPECT_EQ(leaf->scalar->component_count, 4u);
    // Six vec4 slots of the default uniforms.
    ASSERT_NE(common.buffer_sizes, nullptr);
    EXPECT_EQ(common.buffer_sizes[0], (uniform->location & 0x0FFFFFFFu) + 6u * 16u);

    ASSERT_EQ(common.storage_buffers.count, 1u);
    const cmpbe_chunk_type& block = common.storage_buffers.symbols[0].type;
    ASSERT_NE(block.interface_members, nullptr);
    ASSERT_EQ(block.interface_members->member_count, 2u);
    const cmpbe_chunk_member& mm = block.interface_members->members[0];
    const cmpbe_chunk_member& tt = block.interface_members->members[1];
    EXPECT_STREQ(mm.name, "m");
    EXPECT_EQ(mm.offset, 0u);
    EXPECT_EQ(LevelsOf(mm.type), (std::vector<uint32_t>{4, 2, 3}));
    EXPECT_STREQ(tt.name, "t");
    EXPECT_EQ(tt.offset, 96u);
    EXPECT_EQ(LevelsOf(tt.type), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(tt.active & 0x100u, 0u);  // the unsized flag is the reader's own
}

// An "ADIM" chunk is refused when it does not fit the symbol or member
// after it, or when no symbol or member follows it.
TEST(CompilerContainerReader, ArrayLevelChunksThatDoNotFitAreRefused)
{
    const std::vector<uint8_t> good = LinkImage(kArraysOfArrays, CMPBE_V2_STAGE_COMPUTE);
    ASSERT_FALSE(good.empty());
    const size_t a = ChunkAt(good, "ADIM");
    ASSERT_NE(a, 0u);
    const size_t m = ChunkFrom(good, "ADIM", a + 16);
    const size_t t = m != 0 ? ChunkFrom(good, "ADIM", m + 20) : 0;
    ASSERT_NE(t, 0u);
    const size_t symbol = a + 16;
    const size_t member_m = m + 20;
    const size_t member_t = t + 16;
    const Mutant rows[] = {
        {"no level", WithWord(good, a + 8, 0)},
        {"more levels than the chunk holds", WithWord(good, a + 8, 2)},
        {"a level of no elements on a sized symbol", WithWord(good, a + 12, 0)},
        {"a level longer than 65535", WithWord(good, a + 12, 0x10000)},
        {"more than 65536 elements in all", WithWord(good, a + 12, 0xFFFF)},
        {"over a symbol that is no array", WithWord(good, symbol + 8 + 44, 0)},
        {"an inner level of no elements", WithWord(good, m + 16, 0)},
        {"an unsized outermost level on a sized member",
         WithWord(good, member_m + 8 + 4, 0x100 | WordAt(good, member_m + 8 + 4))},
        {"a sized member's outermost level of no elements",
         WithWord(good, member_t + 8 + 4, WordAt(good, member_t + 8 + 4) & ~0x100u)},
        // A second copy of the first chunk: the first is followed by no symbol.
        {"a levels chunk followed by another", WithChunk(good, a, "ADIM", {WordAt(good, a + 8), WordAt(good, a + 12)})},
    };
    ExpectVerdicts(rows);
}

namespace {

// Walks a type and the members below it, touching every record the loaders
// read; the elements over its levels are at most the reader's bound.
void TouchType(const cmpbe_chunk_type& type, int depth)
{
    ASSERT_LT(depth, 64);
    uint64_t elements = 1;
    const cmpbe_chunk_type* at = &type;
    while (at->array != nullptr) {
        ASSERT_NE(at->array->element, nullptr);
        elements *= at->array->length != 0 ? at->array->length : 1;
        at = at->array->element;
    }
    EXPECT_LE(elements, 0x10000u);
    volatile uint32_t sink = at->scalar != nullptr ? at->scalar->base_kind : 0;
    (void)sink;
    const cmpbe_chunk_member* members = nullptr;
    uint32_t count = 0;
    if (at->interface_members != nullptr) {
        members = at->interface_members->members;
        count = at->interface_members->member_count;
    } else if (at->members != nullptr) {
        members = at->members->members;
        count = at->members->member_count;
    }
    for (uint32_t m = 0; m < count; ++m) {
        TouchType(members[m].type, depth + 1);
    }
}

}  // namespace

// Mutations of the array-level chunks and the records right after them
// are read into well-formed trees or refused.
TEST(CompilerContainerReader, ArrayLevelMutationsAreReadOrRefused)
{
    const std::vector<uint8_t> good = LinkImage(kArraysOfArrays, CMPBE_V2_STAGE_COMPUTE);
    ASSERT_FALSE(good.empty());
    std::vector<size_t> starts;
    for (size_t at = ChunkAt(good, "ADIM"); at != 0; at = ChunkFrom(good, "ADIM", at + 8)) {
        starts.push_back(at);
    }
    ASSERT_EQ(starts.size(), 3u);
    std::mt19937 random(20261220);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // A word of a levels chunk or of the record after it.
            const size_t at = starts[random() % starts.size()] + 4 * (random() % 12);
            const uint32_t specials[] = {0, 1, 2, 7, 8, 0xFFFF, 0x10000, 0xFFFFFFFF, static_cast<uint32_t>(random())};
            if (at + 4 <= bytes.size()) {
                PutWordAt(bytes, at, specials[random() % 9]);
            }
        }
        Arena arena;
        const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        if (root == nullptr || root->compute == nullptr) {
            continue;
        }
        const cmpbe_chunk_CMMN& common = root->compute->common;
        for (const cmpbe_chunk_SSYM* list : {&common.uniforms, &common.storage_buffers}) {
            for (uint32_t i = 0; i < list->count; ++i) {
                TouchType(list->symbols[i].type, 0);
            }
        }
    }
}

namespace {

// The offset of the symbol chunk whose name is `name`, 0 when none is.
size_t SymbolChunk(const std::vector<uint8_t>& image, const char* name)
{
    for (size_t at = ChunkAt(image, "SYMB"); at != 0; at = ChunkFrom(image, "SYMB", at + 8)) {
        const uint32_t length = WordAt(image, at + 8 + 52);
        if (length == strlen(name) && memcmp(image.data() + at + 8 + 56, name, length) == 0) {
            return at;
        }
    }
    return 0;
}

const char kGeometryStage[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n";

}  // namespace

// A geometry stage's extra record comes in its own chunk, "GEXT", right
// after the geometry chunk: three words and a 16-bit value in a fourth.
// The reader points the geometry record at it; without the chunk the
// record has none.  Anything else is refused.
TEST(CompilerContainerReader, GeometryExtraRecordsAreReadOrRefused)
{
    const std::vector<uint8_t> plain = LinkImage(kGeometryStage, CMPBE_V2_STAGE_GEOMETRY);
    ASSERT_FALSE(plain.empty());
    const size_t geometry = ChunkAt(plain, "GEOM");
    ASSERT_NE(geometry, 0u);
    const size_t after = AfterChunk(plain, geometry);
    const std::vector<uint32_t> words = {0x11223344, 0x55667788, 0x99AABBCC, 0xBEEF};
    const std::vector<uint8_t> good = WithChunk(plain, after, "GEXT", words);
    {
        // The chunk's bytes as they lie in the image.
        const uint8_t expected[] = {'G',  'E',  'X',  'T',  16,   0,    0,    0,    0x44, 0x33, 0x22, 0x11,
                                    0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0xEF, 0xBE, 0,    0};
        ASSERT_EQ(ChunkAt(good, "GEXT"), after);
        EXPECT_EQ(memcmp(good.data() + after, expected, sizeof(expected)), 0);
    }
    {
        const ReadStage stage(plain);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->geometry, nullptr);
        EXPECT_EQ(stage.root->geometry->extra, nullptr);
    }
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->geometry, nullptr);
        const cmpbe_chunk_GEXT* extra = stage.root->geometry->extra;
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->words[0], 0x11223344u);
        EXPECT_EQ(extra->words[1], 0x55667788u);
        EXPECT_EQ(extra->words[2], 0x99AABBCCu);
        EXPECT_EQ(extra->half, 0xBEEF);
        // The geometry record around it is the one the plain image gives.
        EXPECT_EQ(stage.root->geometry->max_output_vertices, 3);
    }
    const std::vector<uint8_t> vertex =
        LinkImage("#version 320 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n", CMPBE_V2_STAGE_VERTEX);
    ASSERT_FALSE(vertex.empty());
    const Mutant refused[] = {
        {"three words", WithChunk(plain, after, "GEXT", {1, 2, 3})},
        {"five words", WithChunk(plain, after, "GEXT", {1, 2, 3, 4, 5})},
        {"a value above 16 bits", WithChunk(plain, after, "GEXT", {1, 2, 3, 0x10000})},
        {"twice", WithChunk(good, AfterChunk(good, after), "GEXT", words)},
        {"before the geometry chunk", WithChunk(plain, geometry, "GEXT", words)},
        {"in a vertex stage", WithChunk(vertex, ChunkAt(vertex, "CODE"), "GEXT", words)},
    };
    ExpectVerdicts(refused);
}

namespace {

const char kTwoTargetFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "layout(location = 0) out vec4 a;\n"
    "layout(location = 2) out vec4 b;\n"
    "uniform vec4 tint;\n"
    "void main() { a = tint; b = vec4(0.5); }\n";

// The stage's uniform of that name, or none.
const cmpbe_chunk_SYMB* UniformNamed(const cmpbe_chunk_CMMN& common, const char* name)
{
    for (uint32_t i = 0; i < common.uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& s = common.uniforms.symbols[i];
        if (s.name != nullptr && s.name_length == strlen(name) && memcmp(s.name, name, s.name_length) == 0) {
            return &s;
        }
    }
    return nullptr;
}
// An application's program's link: it asks for the filtered executable.
constexpr uint32_t kApplicationTask = 0x2000000;
constexpr uint32_t kVertexLastTask = 0x200000;

}  // namespace

// An application's program's link gets, for a fragment stage, the jump
// slot record ("BJMP": slot distance, first slot's offset, targets with a
// slot) and, after each executable of key k, those of keys k|2, k|6 and
// k|4: the same code and records, the first two carrying the slots.  A
// link of the driver's own programs gets neither.
TEST(CompilerContainerReader, BlendJumpExecutablesFollowEachFragmentExecutable)
{
    const std::vector<uint8_t> without = LinkImageWithTasks(kTwoTargetFragment, CMPBE_V2_STAGE_FRAGMENT, {kVertexLastTask});
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(ChunkAt(without, "BJMP"), 0u);
    EXPECT_EQ(ChunkAt(without, "FVAR"), 0u);
    {
        const ReadStage stage(without);
        ASSERT_TRUE(stage.Read());
        EXPECT_EQ(UniformNamed(stage.root->fragment->common, "gl_orvanta_bs_start_rt_0"), nullptr);
    }
    const std::vector<uint8_t> image =
        LinkImageWithTasks(kTwoTargetFragment, CMPBE_V2_STAGE_FRAGMENT, {kVertexLastTask, kApplicationTask});
    ASSERT_FALSE(image.empty());
    Arena arena;
    const cmpbe_chunk_DBS2* root = ReadTree(image, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->fragment, nullptr);
    const cmpbe_chunk_CMMN& common = root->fragment->common;
    ASSERT_EQ(common.ebin_count, 8u);
    const uint32_t base = (common.ebins[0].code_size + 7) / 8 * 8;
    {
        // The code reads the jump distances from a built-in the driver
        // fills: eight words, after the stage's own uniform.
        const cmpbe_chunk_SYMB* tint = UniformNamed(common, "tint");
        const cmpbe_chunk_SYMB* start = UniformNamed(common, "gl_orvanta_bs_start_rt_0");
        ASSERT_NE(tint, nullptr);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(tint->location, 0u);
        EXPECT_EQ(start->location, 16u);
        ASSERT_NE(start->type.array, nullptr);
        EXPECT_EQ(start->type.array->length, 2u);
        ASSERT_NE(start->type.array->element, nullptr);
        ASSERT_NE(start->type.array->element->scalar, nullptr);
        EXPECT_EQ(start->type.array->element->scalar->component_count, 4u);
    }
    {
        // Right before the filtered executable's chunk, which stays last
        // before the code.
        const size_t at = ChunkAt(image, "BJMP");
        ASSERT_NE(at, 0u);
        EXPECT_EQ(AfterChunk(image, at), ChunkAt(image, "FVAR"));
        const uint32_t expected[] = {12, 8, base, 0x5};
        EXPECT_EQ(memcmp(image.data() + at, "BJMP", 4), 0);
        EXPECT_EQ(memcmp(image.data() + at + 4, expected, sizeof(expected)), 0);
    }
    const struct {
        uint32_t variant;
        bool jumps;
    } expected[] = {{0, false},          {0x2000000, false}, {0x2, true},        {0x6, true},
                    {0x4, false},        {0x2000002, true},  {0x2000006, true},  {0x2000004, false}};
    for (uint32_t e = 0; e < 8; ++e) {
        SCOPED_TRACE(e);
        const cmpbe_chunk_EBIN& ebin = common.ebins[e];
        EXPECT_EQ(ebin.variant, expected[e].variant);
        EXPECT_EQ(ebin.code, common.ebins[0].code);
        EXPECT_EQ(ebin.code_size, common.ebins[0].code_size);
        EXPECT_EQ(ebin.render_targets, common.ebins[0].render_targets);
        EXPECT_EQ(ebin.header & 0xFF, 0x5u);
        // The filtered executable's copies keep its filter record.
        EXPECT_EQ(ebin.catf != nullptr, (ebin.variant & 0x2000000) != 0);
        if (!expected[e].jumps) {
            EXPECT_EQ(ebin.blend_jumps, nullptr);
            continue;
        }
        ASSERT_NE(ebin.blend_jumps, nullptr);
        EXPECT_EQ(ebin.blend_jumps->slot_distance, 8u);
        EXPECT_EQ(ebin.blend_jumps->slot_base, base);
        EXPECT_EQ(ebin.blend_jumps->target_mask, 0x5u);
    }
    // A stage that writes no colour has no target to jump from.
    const std::vector<uint8_t> depth_only = LinkImageWithTasks(
        "#version 300 es\nprecision mediump float;\nvoid main() { gl_FragDepth = 0.5; }\n", CMPBE_V2_STAGE_FRAGMENT, {kApplicationTask});
    ASSERT_FALSE(depth_only.empty());
    EXPECT_EQ(ChunkAt(depth_only, "BJMP"), 0u);
}

// The reader takes the jump slot record only whole and sound: a nonzero
// slot distance and a slot base on the 8-byte jump grid, slots for targets
// the code writes, once, in a fragment stage.
TEST(CompilerContainerReader, MalformedBlendJumpChunksAreRefused)
{
    const std::vector<uint8_t> plain = LinkImageWithTasks(kTwoTargetFragment, CMPBE_V2_STAGE_FRAGMENT, {});
    ASSERT_FALSE(plain.empty());
    const size_t code = ChunkAt(plain, "CODE");
    ASSERT_NE(code, 0u);
    const std::vector<uint32_t> words = {16, 64, 0x4};
    const std::vector<uint8_t> good = WithChunk(plain, code, "BJMP", words);
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
        ASSERT_EQ(common.ebin_count, 4u);
        ASSERT_NE(common.ebins[1].blend_jumps, nullptr);
        EXPECT_EQ(common.ebins[1].blend_jumps->slot_distance, 16u);
        EXPECT_EQ(common.ebins[1].blend_jumps->slot_base, 64u);
        EXPECT_EQ(common.ebins[1].blend_jumps->target_mask, 0x4u);
    }
    const std::vector<uint8_t> vertex =
        LinkImage("#version 300 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n", CMPBE_V2_STAGE_VERTEX);
    ASSERT_FALSE(vertex.empty());
    const Mutant refused[] = {
        {"two words", WithChunk(plain, code, "BJMP", {8, 0})},
        {"four words", WithChunk(plain, code, "BJMP", {8, 0, 1, 0})},
        {"no slot distance", WithChunk(plain, code, "BJMP", {0, 0, 1})},
        {"a slot distance off the jump grid", WithChunk(plain, code, "BJMP", {12, 0, 1})},
        {"a slot base off the jump grid", WithChunk(plain, code, "BJMP", {8, 4, 1})},
        {"no target", WithChunk(plain, code, "BJMP", {8, 0, 0})},
        {"a ninth target", WithChunk(plain, code, "BJMP", {8, 0, 0x101})},
        {"a target the code does not write", WithChunk(plain, code, "BJMP", {8, 0, 0x3})},
        {"twice", WithChunk(good, ChunkAt(good, "CODE"), "BJMP", words)},
        {"in a vertex stage", WithChunk(vertex, ChunkAt(vertex, "CODE"), "BJMP", words)},
    };
    ExpectVerdicts(refused);
}

// A sampler's plane record comes in its own chunk, "SPLN", right after
// the sampler's symbol: four words the reader hangs unchanged on the
// sampler's innermost type.  Only a sampler of the samplers list takes
// one, once.
TEST(CompilerContainerReader, SamplerPlaneRecordsAreReadOrRefused)
{
    const std::vector<uint8_t> plain = LinkImage(
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform sampler2D tex;\n"
        "uniform sampler2D pair[2];\n"
        "uniform vec4 tint;\n"
        "out vec4 color;\n"
        "void main() { color = texture(tex, vec2(0.5)) + texture(pair[1], vec2(0.5)) * tint; }\n",
        CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(plain.empty());
    const size_t tex = SymbolChunk(plain, "tex");
    const size_t pair = SymbolChunk(plain, "pair");
    const size_t tint = SymbolChunk(plain, "tint");
    ASSERT_NE(tex, 0u);
    ASSERT_NE(pair, 0u);
    ASSERT_NE(tint, 0u);
    ASSERT_EQ(ChunkAt(plain, "SPLN"), 0u);
    const std::vector<uint32_t> fixed = {1, 3, 0xFFFFFFFF, 0};
    const std::vector<uint32_t> read = {2, 0, 24, 7};
    // The pair's chunk goes in first, so that the offset of tex's stays
    // valid when it comes before it.
    std::vector<uint8_t> good = plain;
    const size_t first = std::max(tex, pair);
    const size_t second = std::min(tex, pair);
    good = WithChunk(good, AfterChunk(good, first), "SPLN", first == pair ? read : fixed);
    good = WithChunk(good, AfterChunk(good, second), "SPLN", second == pair ? read : fixed);
    {
        const size_t at = ChunkAt(good, "SPLN");
        ASSERT_NE(at, 0u);
        const uint8_t head[] = {'S', 'P', 'L', 'N', 16, 0, 0, 0};
        EXPECT_EQ(memcmp(good.data() + at, head, sizeof(head)), 0);
    }
    const auto planes_of = [](const cmpbe_chunk_DBS2* root, const char* name) {
        std::vector<uint32_t> words;
        const cmpbe_chunk_SSYM& samplers = root->fragment->common.samplers;
        for (uint32_t i = 0; i < samplers.count; ++i) {
            const cmpbe_chunk_SYMB& s = samplers.symbols[i];
            if (std::string(s.name, s.name_length) != name) {
                continue;
            }
            const cmpbe_chunk_type* type = &s.type;
            while (type->array != nullptr) {
                EXPECT_EQ(type->sampler_planes, nullptr) << "an array level";
                type = type->array->element;
            }
            if (type->sampler_planes != nullptr) {
                words.assign(type->sampler_planes, type->sampler_planes + 4);
            }
        }
        return words;
    };
    {
        const ReadStage stage(plain);
        ASSERT_TRUE(stage.Read());
        EXPECT_TRUE(planes_of(stage.root, "tex").empty());
    }
    {
        const ReadStage stage(good);
        ASSERT_TRUE(stage.Read());
        ASSERT_NE(stage.root->fragment, nullptr);
        EXPECT_EQ(planes_of(stage.root, "tex"), fixed);
        EXPECT_EQ(planes_of(stage.root, "pair"), read);
    }
    const std::vector<uint32_t> words = {1, 0, 0, 0};
    const Mutant refused[] = {
        {"three words", WithChunk(plain, AfterChunk(plain, tex), "SPLN", {1, 0, 0})},
        {"five words", WithChunk(plain, AfterChunk(plain, tex), "SPLN", {1, 0, 0, 0, 0})},
        {"twice", WithChunk(WithChunk(plain, AfterChunk(plain, tex), "SPLN", words), AfterChunk(plain, tex), "SPLN",
                            words)},
        {"after a value uniform", WithChunk(plain, AfterChunk(plain, tint), "SPLN", words)},
    };
    ExpectVerdicts(refused);
}

// Mutations of the two chunks' heads and words are read into the records
// their bytes give, or refused.
TEST(CompilerContainerReader, GeometryExtraAndPlaneMutationsAreReadOrRefused)
{
    const std::vector<uint8_t> geometry_plain = LinkImage(kGeometryStage, CMPBE_V2_STAGE_GEOMETRY);
    const std::vector<uint8_t> fragment_plain = LinkImage(
        "#version 300 es\nprecision mediump float;\nuniform sampler2D tex;\nout vec4 color;\n"
        "void main() { color = texture(tex, vec2(0.5)); }\n",
        CMPBE_V2_STAGE_FRAGMENT);
    ASSERT_FALSE(geometry_plain.empty());
    ASSERT_FALSE(fragment_plain.empty());
    const size_t extra_at = AfterChunk(geometry_plain, ChunkAt(geometry_plain, "GEOM"));
    const size_t planes_at = AfterChunk(fragment_plain, SymbolChunk(fragment_plain, "tex"));
    const std::vector<uint8_t> images[] = {WithChunk(geometry_plain, extra_at, "GEXT", {1, 2, 3, 4}),
                                           WithChunk(fragment_plain, planes_at, "SPLN", {1, 2, 3, 4})};
    const size_t starts[] = {extra_at, planes_at};
    std::mt19937 random(20261221);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t which = static_cast<uint32_t>(random() % 2);
        std::vector<uint8_t> bytes = images[which];
        const size_t at = starts[which] + 4 * (random() % 6);
        const uint32_t specials[] = {0, 1, 12, 16, 20, 0xFFFF, 0x10000, 0xFFFFFFFF, static_cast<uint32_t>(random())};
        PutWordAt(bytes, at, specials[random() % 9]);
        Arena arena;
        const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        if (root == nullptr) {
            continue;
        }
        if (which == 0) {
            ASSERT_NE(root->geometry, nullptr);
            const cmpbe_chunk_GEXT* extra = root->geometry->extra;
            if (extra != nullptr) {
                EXPECT_EQ(extra->words[0], WordAt(bytes, extra_at + 8));
                EXPECT_EQ(extra->words[1], WordAt(bytes, extra_at + 12));
                EXPECT_EQ(extra->words[2], WordAt(bytes, extra_at + 16));
                EXPECT_EQ(extra->half, WordAt(bytes, extra_at + 20));
            }
        } else {
            ASSERT_NE(root->fragment, nullptr);
            const cmpbe_chunk_SSYM& samplers = root->fragment->common.samplers;
            for (uint32_t i = 0; i < samplers.count; ++i) {
                const uint32_t* planes = samplers.symbols[i].type.sampler_planes;
                for (uint32_t w = 0; planes != nullptr && w < 4; ++w) {
                    EXPECT_EQ(planes[w], WordAt(bytes, planes_at + 8 + 4 * w));
                }
            }
        }
    }
}

// The jump distances a fragment stage reads from the driver's built-in keep
// their two vectors of the constant area when the application's uniforms
// fill it: the uniforms go without a copy, the built-in takes the area's
// last 32 bytes (its place in the uniform storage stays behind the
// application's uniforms).
TEST(CompilerContainerReader, JumpDistancesKeepTheirRoomWhenUniformsFillTheArea)
{
    const char full[] = "#version 300 es\nprecision mediump float;\nlayout(location = 0) out vec4 a;\n"
                        "uniform vec4 u[256];\nuniform int k;\nvoid main() { a = u[k]; }\n";
    const ReadStage stage(LinkImageWithTasks(full, CMPBE_V2_STAGE_FRAGMENT, {kVertexLastTask, kApplicationTask}));
    ASSERT_TRUE(stage.Read());
    ASSERT_NE(stage.root->fragment, nullptr);
    const cmpbe_chunk_CMMN& common = stage.root->fragment->common;
    const cmpbe_chunk_SYMB* start = UniformNamed(common, "gl_orvanta_bs_start_rt_0");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->location, 4112u);
    ASSERT_GE(common.ebin_count, 1u);
    const cmpbe_chunk_EBIN& ebin = common.ebins[0];
    std::vector<std::string> copied;
    for (uint32_t r = 0; r < ebin.reloc_count; ++r) {
        const cmpbe_chunk_RLOC& reloc = ebin.relocs[r];
        ASSERT_LT(reloc.symbol_index, common.uniforms.count);
        const cmpbe_chunk_SYMB& s = common.uniforms.symbols[reloc.symbol_index];
        copied.emplace_back(s.name, s.name_length);
        if (copied.back() == "gl_orvanta_bs_start_rt_0") {
            EXPECT_EQ(reloc.rmu_offset, 4064u);
            EXPECT_EQ(reloc.size, 32u);
        }
    }
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "gl_orvanta_bs_start_rt_0"), 1);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "u[0]") + std::count(copied.begin(), copied.end(), "u"), 0);
    EXPECT_EQ(ebin.register_count, 1024u);
}
