// Program links through a real OpenGL ES 3.2 context of the built
// libzentgl.so, with the CPOM calls glLinkProgram will make: a GLSL ES 3.00
// pair whose resource lists name its uniform block, sampler, uniform array
// and varyings with the locations the link assigns, a compute shader with a
// fixed local size, and many link and release rounds.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace program_link_egl {

// No layout qualifiers, so the link has to pick every location itself. tints[2] is the highest
// index and is read, so the array's last element is in use; uv and shade are matched by name and
// type with the inputs of kFragment.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec2 uv;\n"
    "out float shade;\n"
    "uniform vec4 tints[3];\n"
    "void main() { uv = position.xy; shade = tints[1].x; gl_Position = position + tints[2]; }\n";
// Material has no instance name, so its members are used bare, while the block is still listed
// under Material. Each declared input and uniform feeds color, which leaves none of them unused.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec2 uv;\n"
    "in float shade;\n"
    "uniform sampler2D image;\n"
    "uniform Material { vec4 albedo; float gloss; };\n"
    "out vec4 color;\n"
    "void main() { color = texture(image, uv) * albedo * gloss * shade; }\n";
// local_size_z is left out, and GLSL ES then takes it as 1.
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 8, local_size_y = 4) in;\n"
    "void main() {}\n";

// The application's blob cache, so that rounds after the first link from it.
std::map<std::string, std::vector<uint8_t>> g_cache;

// Keys are binary and may hold zero bytes, so the string is built from pointer and length. Key and
// value are both copied, as the caller's memory need not outlive the call; a second set with the
// same key replaces the value.
void CacheSet(const void* key, EGLsizeiANDROID key_size, const void* value, EGLsizeiANDROID value_size)
{
    const auto* bytes = static_cast<const uint8_t*>(value);
    g_cache[std::string(static_cast<const char*>(key), key_size)].assign(bytes, bytes + value_size);
}

// Gives 0 for an unknown key and otherwise the full stored size, even when nothing was copied.
// With a 100-byte entry, a null or 64-byte buffer stays untouched and the caller gets 100, so it
// can come back with enough room.
EGLsizeiANDROID CacheGet(const void* key, EGLsizeiANDROID key_size, void* value, EGLsizeiANDROID value_size)
{
    auto it = g_cache.find(std::string(static_cast<const char*>(key), key_size));
    if (it == g_cache.end()) {
        return 0;
    }
    const auto size = static_cast<EGLsizeiANDROID>(it->second.size());
    if (value != nullptr && value_size >= size) {
        memcpy(value, it->second.data(), it->second.size());
    }
    return size;
}

// One ES 3.2 context serves all the tests: it accepts the 3.00 pair as well as the 3.10 compute
// shader, which needs at least ES 3.1.
class GlesProgramLinkEgl : public cstate_test::GlesEglTest {
protected:
    GlesProgramLinkEgl() : GlesEglTest(cstate_test::EglContextSetup{.major = 3, .minor = 2, .width = 8, .height = 8})
    {
    }
    void DisplayInitialised() override
    {
        // The map is global, so it is emptied here to keep one test's entries from reaching the
        // next.
        g_cache.clear();
        auto* display = static_cast<egl_display*>(dpy);
        // The EGL handle is the driver's own display object, so the callbacks go straight into its
        // fields, which are untyped pointers.
        display->blob_cache_set = reinterpret_cast<void*>(CacheSet);
        display->blob_cache_get = reinterpret_cast<void*>(CacheGet);
    }
    void TearDown() override
    {
        // The base goes first: the display holds the callbacks until then, and anything they store
        // during teardown is dropped by the clear that follows.
        GlesEglTest::TearDown();
        g_cache.clear();
    }
    cctx_context* Driver() const { return gl->driver_context; }

    // The caller owns the returned shader's creation reference; Link gives it up.
    cpom_shader* Compile(cpom_shader_type type, const char* source)
    {
        cpom_shader* shader = cpom_shader_create(Driver(), type);
        EXPECT_NE(shader, nullptr);
        EXPECT_EQ(cpom_shader_set_source(shader, Driver(), 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(Driver(), shader, cpom_get_compiler_context(Driver())), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_is_compiled(shader), 1u);
        return shader;
    }
    // Links the shaders as glLinkProgram will; the program keeps them.
    cpom_linked_program* Link(std::vector<cpom_shader*> shaders, cpom_program** out_program)
    {
        cpom_program* program = cpom_program_create(Driver());
        for (cpom_shader* shader : shaders) {
            cpom_program_attach_shader(program, shader);
            // Released only after the attach, when the program holds the shader; the other way
            // round could destroy it before the program has it.
            cpom_shader_release(shader);
        }
        cpom_dump_shader_sources(Driver(), program->shaders);
        cpom_linked_program* linked = nullptr;
        // The info log is read only if the expectation fails. The program is handed out even then,
        // with linked possibly null, so callers check the result before using it; they release the
        // linked program and destroy the program themselves.
        EXPECT_EQ(cpom_program_link(Driver(), program, &linked, cpom_get_compiler_context(Driver())), GLES_STATUS_OK)
            << cpom_program_get_info_log(program, nullptr);
        *out_program = program;
        return linked;
    }
};

// Keeps the list's order, so the comparisons in the tests check order as well as content.
std::vector<std::string> Names(const cpom_resource_list& list)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list.symbol_count; ++i) {
        names.push_back(list.symbols[i]->name);
    }
    return names;
}

int32_t LocationOf(const cpom_resource_list& list, const char* name)
{
    int32_t index = -1;
    // The sign is tested before the cast, since -1 would turn into a huge unsigned index. The
    // failure value is -2 so that it can't be mistaken for -1, GL's own answer for no location.
    if (cpom_symbols_find(&list, name, &index) == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= list.record_count) {
        return -2;
    }
    return list.records[index].location;
}

TEST_F(GlesProgramLinkEgl, PairLinksWithItsResourcesAndLocations)
{
    cpom_program* program = nullptr;
    cpom_linked_program* linked =
        Link({Compile(CPOM_SHADER_VERTEX, kVertex), Compile(CPOM_SHADER_FRAGMENT, kFragment)}, &program);
    ASSERT_NE(linked, nullptr);
    const cpom_symbol_table& table = linked->symbols;
    // The second name is declared by neither shader, yet the linked list carries it after the
    // user's uniform.
    EXPECT_EQ(Names(table.uniforms), (std::vector<std::string>{"tints", "gl_orvanta_bs_start_rt_0"}));
    EXPECT_EQ(Names(table.samplers), (std::vector<std::string>{"image"}));
    EXPECT_EQ(Names(table.uniform_blocks), (std::vector<std::string>{"Material"}));
    // The vertex stage's position passes with the user's varyings.
    EXPECT_EQ(Names(table.varyings), (std::vector<std::string>{"uv", "shade", "gl_Position"}));
    EXPECT_EQ(Names(table.inputs), (std::vector<std::string>{"position"}));
    EXPECT_EQ(Names(table.outputs), (std::vector<std::string>{"color"}));
    // Samplers first at the lowest free location, then the uniform array.
    EXPECT_EQ(LocationOf(table.samplers, "image"), 0);
    // image takes 0, so tints starts at 1 and its elements follow one by one: tints[2] is at 1 + 2
    // = 3. tints[3] is past the end of the array and must not resolve.
    EXPECT_EQ(LocationOf(table.uniforms, "tints"), 1);
    EXPECT_EQ(LocationOf(table.uniforms, "tints[2]"), 3);
    EXPECT_EQ(LocationOf(table.uniforms, "tints[3]"), -2);
    EXPECT_EQ(LocationOf(table.outputs, "color"), 0);
    // Block 0 is Material, the only one; its two members are albedo and gloss.
    EXPECT_EQ(cpom_blocks_member_count(&table.uniform_blocks, 0), 2u);
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}

TEST_F(GlesProgramLinkEgl, ComputeWithAFixedLocalSizeLinks)
{
    cpom_program* program = nullptr;
    cpom_linked_program* linked = Link({Compile(CPOM_SHADER_COMPUTE, kCompute)}, &program);
    ASSERT_NE(linked, nullptr);
    // The flag tells a declared size from none; the third dimension checks the default of 1.
    EXPECT_EQ(linked->local_size_present, 1);
    EXPECT_EQ(linked->local_size[0], 8u);
    EXPECT_EQ(linked->local_size[1], 4u);
    EXPECT_EQ(linked->local_size[2], 1u);
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}

TEST_F(GlesProgramLinkEgl, ThousandLinkAndDestroyRoundsLeakNothing)
{
    // Without a compiler context no round could work, so the test stops here.
    ASSERT_NE(cpom_get_compiler_context(Driver()), nullptr);
    // The cache is emptied per test, not per round, so later rounds present the same sources to a
    // filled cache. Shaders, program and linked program are made anew and given up in each round.
    for (int round = 0; round < 1000; ++round) {
        cpom_program* program = nullptr;
        cpom_linked_program* linked =
            Link({Compile(CPOM_SHADER_VERTEX, kVertex), Compile(CPOM_SHADER_FRAGMENT, kFragment)}, &program);
        ASSERT_NE(linked, nullptr) << round;
        cpom_linked_program_release(linked);
        cpom_program_destroy(program);
    }
}

}  // namespace program_link_egl
