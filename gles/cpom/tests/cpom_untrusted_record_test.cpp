// A blob-cache record is a file an application keeps: one whose symbol
// counts grew is a miss. The link refuses it before allocating for it,
// compiles the sources again and stores a sound record in its place.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/tests/cpom_cache_fixture.h"
#include "gles/cpom/tests/cpom_link_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"

// Weak, so the program still links without a sanitizer runtime. The symbol's address is then null,
// which SetUp tests before calling it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace cpom_untrusted_record_test {

using cpom_test::ShaderPtr;

// 64 MiB, the size that no single allocation of the second link may reach.
constexpr size_t kAllocationBound = size_t{64} << 20;
// Largest single request since the last reset, not a running total. It is atomic because the hook
// runs on whichever thread allocates.
std::atomic<size_t> g_largest{0};

// Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends either when
// size is stored or when another thread has stored something at least as large. It must not
// allocate, since it runs inside malloc.
void OnMalloc(const volatile void*, size_t size)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

// The installer takes the two hooks as a pair and refuses a null one, so an empty function stands
// in.
void OnFree(const volatile void*) {}

// The name palette and the length 3 are what the test later searches for in the stored record, so
// a change here must be made there too.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "uniform vec4 palette[3];\n"
    "void main() { gl_Position = position + palette[0] + palette[2]; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

struct ProgramDeleter {
    void operator()(cpom_program* program) const { cpom_program_destroy(program); }
};
using ProgramPtr = std::unique_ptr<cpom_program, ProgramDeleter>;

// Where a stage record keeps the array length of the symbol named name:
// the symbol chunk ends {array length, byte size, name length, name}.
std::vector<size_t> LengthWords(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t length)
{
    std::vector<size_t> at;
    // Starts at 12 because three 4-byte words precede the name: array length at i - 12, byte size
    // at i - 8, name length at i - 4. The scan moves byte by byte and copies the words out, so it
    // needs no alignment.
    for (size_t i = 12; i + name.size() <= bytes.size(); ++i) {
        uint32_t name_length = 0;
        uint32_t array_length = 0;
        memcpy(&name_length, bytes.data() + i - 4, 4);
        memcpy(&array_length, bytes.data() + i - 12, 4);
        if (memcmp(bytes.data() + i, name.data(), name.size()) == 0 && name_length == name.size() &&
            array_length == length) {
            // Reports where the length word starts, not the name, so a caller can overwrite it
            // directly.
            at.push_back(i - 12);
        }
    }
    return at;
}

class CpomUntrustedRecord : public cpom_test::CpomContext {
protected:
    void SetUp() override
    {
        // Comes before the base SetUp, so a build without the runtime skips before the base
        // fixture sets anything up.
        if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
            GTEST_SKIP() << "needs the sanitizer runtime's malloc hook";
        }
        CpomContext::SetUp();
        // A static local runs the installation once per process; installing in each SetUp would
        // stack up further copies of the same hooks.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        ASSERT_TRUE(installed);
    }
    ShaderPtr Compile(cpom_shader_type type, const char* source, const cpom_compiler_context* cc)
    {
        ShaderPtr shader(cpom_shader_create(context, type));
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a function that returns a shader.
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), cc), GLES_STATUS_OK);
        return shader;
    }
};

TEST_F(CpomUntrustedRecord, AStageRecordWhoseArrayLengthGrewIsAMissThatCompilesAgain)
{
    const std::vector<uint32_t> limits = cpom_test::GlLinkBlock();
    // Each value keeps 3 in its low byte and grows above it. At 16 bytes per vec4, 0x08000003
    // elements need 0x80000030 bytes, over 2 GiB, and 0xA3000003 elements need more than 32 bits
    // can count.
    const uint32_t lengths[] = {0x00100003, 0x08000003, 0xA3000003};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        MemoryBlobCache cache;
        cache.context.owner = context;
        ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
        ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
        ProgramPtr program(cpom_program_create(context));
        cpom_program_attach_shader(program.get(), vertex.get());
        cpom_program_attach_shader(program.get(), fragment.get());
        cpom_program_set_link_params(program.get(), limits.data());
        cpom_linked_program* out = nullptr;
        // The first link leaves a sound vertex stage record in the cache, which the lines below
        // find and alter.
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
        cpom_linked_program_release(out);

        std::vector<uint8_t>* stage = cache.Find(vertex->link_key);
        ASSERT_NE(stage, nullptr);
        const std::vector<size_t> words = LengthWords(*stage, "palette", 3);
        ASSERT_FALSE(words.empty());
        // Patches each match, so that no copy of the old length is left in the record.
        for (size_t at : words) {
            memcpy(stage->data() + at, &length, 4);
        }

        // Recording and the size maximum both start after the first link, so they cover the second
        // one alone.
        CmpbeTestRecording recording;
        g_largest.store(0);
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
        EXPECT_LT(g_largest.load(), kAllocationBound);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(program->linked, 1);
        cpom_linked_program_release(out);
        EXPECT_GT(cmpbe_test_record_call_count(), 0u);  // compiled again
        // Looked up afresh, because storing the new record may have replaced the bytes the old
        // pointer led to.
        stage = cache.Find(vertex->link_key);
        ASSERT_NE(stage, nullptr);
        EXPECT_FALSE(LengthWords(*stage, "palette", 3).empty());  // the sound record replaced it
    }
}

}  // namespace cpom_untrusted_record_test
