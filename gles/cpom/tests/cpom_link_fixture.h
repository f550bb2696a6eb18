// Links programs from GLSL ES sources through the stand-in compiler with
// the link parameter block a GL program passes, and keeps the status, the
// whole info log and the linked program for the link-check tests.
#ifndef GLES_CPOM_TESTS_CPOM_LINK_FIXTURE_H
#define GLES_CPOM_TESTS_CPOM_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"

namespace cpom_test {

// Carries a set of GLSL ES sources through create, compile, attach and link, and returns what a
// test wants to inspect after the program object is gone. A test derives from the checks class and
// passes its sources with the parameter block, or null for none. The log is copied and the linked
// program is owned by the result, so neither depends on the program or shaders destroyed before
// the call returns.
constexpr uint32_t kLinkBlockWords = 89;

// The link parameter block of GL programs, word by word as the limits
// table gives it.
inline std::vector<uint32_t> GlLinkBlock()
{
    std::vector<uint32_t> words(kLinkBlockWords, 0);
    const uint32_t all = 0xFFFFFFFFu;
    // Each row is a first word index and the values that follow it. Eleven rows of six fill words
    // 0 to 65, and the last row puts 23 more at 66, ending exactly at 89. The copy loop does no
    // bounds check, so a longer row needs a larger kLinkBlockWords.
    const std::pair<uint32_t, std::vector<uint32_t>> groups[] = {
        {0, {1024, 1024, 1024, 1024, 1024, 1024}},
        {6, {all, 256, all, all, all, 256}},
        {12, {12, 12, 12, 12, 12, 12}},
        {18, {197632, 197632, 197632, 197632, 197632, 197632}},
        {24, {16, 16, 16, 16, 16, 16}},
        {30, {8, 0, 0, 0, 0, 8}},
        {36, {8, 0, 0, 0, 0, 8}},
        {42, {16, 0, 0, 0, 0, 16}},
        {48, {16, 0, 0, 0, 0, 16}},
        {54, {0, 128, 128, 128, 128, 0}},
        {60, {0, 0, 128, 128, 128, 128}},
        {66, {72, 96, 8, 8, 16, 16, 20, 124, 16, 1024, 65536, 1073741824, 1024, 1024, 1024, 1024, 120, 4096, 256,
              1024, 64, 4, 4}},
    };
    for (const auto& [first, values] : groups) {
        for (size_t i = 0; i < values.size(); ++i) {
            words[first + i] = values[i];
        }
    }
    return words;
}

struct LinkedProgramDeleter {
    void operator()(cpom_linked_program* program) const { cpom_linked_program_release(program); }
};
using LinkedProgramPtr = std::unique_ptr<cpom_linked_program, LinkedProgramDeleter>;

struct LinkResult {
    // Stays -1 when the program could not be created and no link ran.
    int status = -1;
    std::string log;
    LinkedProgramPtr linked;
};

class CpomLinkChecks : public CpomContext {
protected:
    using Sources = std::initializer_list<std::pair<cpom_shader_type, const char*>>;

    // Links the shaders {type, source}; block none links as a driver-internal
    // program does.
    LinkResult Link(Sources sources, const std::vector<uint32_t>* block, const cpom_xfb_varyings* varyings = nullptr,
                    uint8_t separable = 0, const cmpbe_strdict* bindings = nullptr)
    {
        LinkResult result;
        cpom_program* program = cpom_program_create(context);
        // A gtest ASSERT needs a function returning void, so a failure is recorded with EXPECT and
        // the early return is written out.
        EXPECT_NE(program, nullptr);
        if (program == nullptr) {
            return result;
        }
        std::vector<cpom_shader*> shaders;
        for (const auto& [type, text] : sources) {
            cpom_shader* shader = cpom_shader_create(context, type);
            EXPECT_NE(shader, nullptr);
            const char* source = text;
            EXPECT_EQ(cpom_shader_set_source(shader, context, 1, &source, nullptr), GLES_STATUS_OK);
            EXPECT_EQ(cpom_shader_compile(context, shader, nullptr), GLES_STATUS_OK);
            // The flag is checked apart from the compile status, and the shader's own log is
            // printed if it is not 1.
            EXPECT_EQ(shader->usable, 1u) << (shader->info_log != nullptr ? shader->info_log : "");
            cpom_program_attach_shader(program, shader);
            shaders.push_back(shader);
        }
        // Parameters, varyings, bindings and mode all have to be set before the link that uses
        // them.
        cpom_program_set_link_params(program, block != nullptr ? block->data() : nullptr);
        cpom_program_set_xfb_varyings(program, varyings);
        cpom_program_set_attrib_bindings(program, bindings);
        cpom_program_set_link_mode(program, separable);
        cpom_linked_program* linked = nullptr;
        result.status = cpom_program_link(context, program, &linked, nullptr);
        result.linked.reset(linked);
        uint64_t length = 0;
        const char* text = cpom_program_get_info_log(program, &length);
        // The text is fetched from the program, so it is copied before the destroy below.
        result.log = text != nullptr ? std::string(text, length) : std::string();
        cpom_program_destroy(program);
        for (cpom_shader* shader : shaders) {
            cpom_shader_release(shader);
        }
        return result;
    }

    // Lives as long as the test object, so the pointer handed to the program stays valid
    // throughout a link.
    const std::vector<uint32_t> gl = GlLinkBlock();
};

}  // namespace cpom_test

#endif
