// The preprocessor's view of the extensions follows the context's
// extension string: an extension of the shading language that the string
// lists has its macro and may be required, one it does not list has no
// macro and "#extension ... : require" of it fails ("enable" only warns).
// Compiled through glShaderSource and glCompileShader of libzentgl.so on an
// OpenGL ES 3.2 context.
#include <GLES3/gl32.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_es3_shaders.h"

namespace gles_extension_directive_api_test {

using GlesApiTests::Symbol;

class GlesExtensionDirective : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override { SetUpCurrentEs32(); }

    std::pair<GLint, std::string> Compile(const std::string& text)
    {
        return GlesApiTests::CompileShader(GL_FRAGMENT_SHADER, {text});
    }
    std::set<std::string> Listed()
    {
        return GlesApiTests::ListedExtensions();
    }
};

constexpr char kVersion[] = "#version 320 es\n";
constexpr char kBody[] = "precision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";

TEST_F(GlesExtensionDirective, MacrosAndRequireFollowTheExtensionString)
{
    const std::set<std::string> listed = Listed();
    // Both kinds must be there for the table to test anything.
    ASSERT_EQ(0u, listed.count("GL_EXT_shader_texture_lod"));
    ASSERT_EQ(1u, listed.count("GL_EXT_shader_io_blocks"));
    const char* const names[] = {
        "GL_EXT_geometry_shader", "GL_OES_geometry_shader", "GL_EXT_tessellation_shader", "GL_OES_texture_buffer",
        "GL_OES_EGL_image_external_essl3", "GL_OVR_multiview", "GL_EXT_shader_texture_lod",
        "GL_EXT_shader_io_blocks", "GL_EXT_gpu_shader5", "GL_OES_sample_variables",
        "GL_EXT_texture_cube_map_array", "GL_OES_shader_multisample_interpolation",
    };
    for (const char* name : names) {
        const bool offered = listed.count(name) != 0;
        SCOPED_TRACE(std::string(name) + (offered ? ", listed" : ", not listed"));
        const std::string n = name;
        // Each test compiles only when the macro reads as the string says.
        const std::string error = "#error the macro disagrees with the extension string\n";
        const std::string tests[] = {
            std::string(kVersion) + (offered ? "#ifndef " : "#ifdef ") + n + "\n" + error + "#endif\n" + kBody,
            std::string(kVersion) + "#if " + (offered ? "!" : "") + "defined(" + n + ")\n" + error + "#endif\n" +
                kBody,
            std::string(kVersion) + "#if defined " + n + " != " + (offered ? "1" : "0") + "\n" + error +
                "#endif\n" + kBody,
        };
        for (const std::string& text : tests) {
            const auto [status, log] = Compile(text);
            EXPECT_EQ(GL_TRUE, status) << text << log;
        }
        const auto [required, required_log] = Compile(std::string(kVersion) + "#extension " + n + " : require\n" + kBody);
        EXPECT_EQ(offered ? GL_TRUE : GL_FALSE, required) << required_log;
        if (!offered) {
            EXPECT_NE(std::string::npos, required_log.find(n)) << required_log;
        }
        const auto [enabled, enabled_log] = Compile(std::string(kVersion) + "#extension " + n + " : enable\n" + kBody);
        EXPECT_EQ(GL_TRUE, enabled) << "enable only warns: " << enabled_log;
    }
}

// The language's own macros are defined, and defined reads them so:
// __VERSION__ holds the version the shader names (100 with none), GL_ES
// is 1.
TEST_F(GlesExtensionDirective, TheLanguagesOwnMacrosAreDefined)
{
    const char es100_body[] = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
    const struct {
        const char* version;
        const char* number;
        const char* body;
    } versions[] = {{"", "100", es100_body}, {"#version 100\n", "100", es100_body}, {"#version 300 es\n", "300", kBody},
                    {"#version 320 es\n", "320", kBody}};
    const std::string error = "#error\n";
    for (const auto& v : versions) {
        SCOPED_TRACE(std::string("version ") + v.number);
        const std::string checks[] = {
            "#if !defined(__VERSION__) || !defined __LINE__ || !defined(__FILE__) || !defined(GL_ES)\n" + error +
                "#endif\n",
            std::string("#if __VERSION__ != ") + v.number + " || GL_ES != 1\n" + error + "#endif\n",
            "#ifndef __VERSION__\n" + error + "#endif\n",
        };
        for (const std::string& check : checks) {
            const std::string text = v.version + check + v.body;
            const auto [status, log] = Compile(text);
            EXPECT_EQ(GL_TRUE, status) << text << log;
        }
    }
}

}  // namespace gles_extension_directive_api_test
