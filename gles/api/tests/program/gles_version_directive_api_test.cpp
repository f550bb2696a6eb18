// Where #version may stand: GLSL ES lets comments and white space come
// before it (licence headers, raw-string sources that begin with a new
// line) and nothing else.  Compiled through glShaderSource and
// glCompileShader of libzentgl.so on an OpenGL ES 3.2 context; a shape
// that compiles must also keep its line numbers, so that a later error
// names the application's own line.
#include <GLES3/gl32.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_es3_shaders.h"

namespace gles_version_directive_api_test {

using GlesApiTests::Symbol;

class GlesVersionDirective : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override { SetUpCurrentEs32(); }

    // The compile status and the info log of one shader of those strings.
    std::pair<GLint, std::string> Compile(GLenum type, const std::vector<std::string>& strings)
    {
        return GlesApiTests::CompileShader(type, strings);
    }
};

constexpr char kFragmentBody[] = "precision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
constexpr char kVertexBody[] = "in vec4 p;\nvoid main() { gl_Position = p; }\n";

TEST_F(GlesVersionDirective, CommentsAndWhiteSpaceMayComeFirst)
{
    struct Case {
        const char* name;
        std::vector<std::string> before;  // strings, the last one runs into the directive
        const char* version;
        bool compiles;
    };
    const Case cases[] = {
        {"directive first", {""}, "#version 300 es\n", true},
        {"blank line", {"\n"}, "#version 300 es\n", true},
        {"blank lines and spaces", {"  \n\t\n \n"}, "#version 310 es\n", true},
        {"line comment", {"// licence\n"}, "#version 320 es\n", true},
        {"block comment", {"/* licence\n * text\n */\n"}, "#version 300 es\n", true},
        {"block comment on the line", {"/* x */ "}, "#version 300 es\n", true},
        {"comment, carriage returns", {"// licence\r\n\r\n"}, "#version 300 es\n", true},
        {"spaces before the hash", {"\n   "}, "#version 300 es\n", true},
        {"space after the hash", {"\n"}, "# version 300 es\n", true},
        {"comment string before", {"// licence\n", "\n"}, "#version 300 es\n", true},
        {"comment across strings", {"/* a", " b */\n"}, "#version 300 es\n", true},
        {"declaration before", {"precision mediump float;\n"}, "#version 300 es\n", false},
        {"directive before", {"#define X 1\n"}, "#version 300 es\n", false},
        {"token in a string before", {"int", "\n"}, "#version 300 es\n", false},
    };
    for (const Case& c : cases) {
        for (GLenum type : {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER}) {
            SCOPED_TRACE(std::string(c.name) + (type == GL_VERTEX_SHADER ? ", vertex" : ", fragment"));
            std::vector<std::string> strings = c.before;
            strings.back() += c.version;
            strings.push_back(type == GL_VERTEX_SHADER ? kVertexBody : kFragmentBody);
            const auto [status, log] = Compile(type, strings);
            EXPECT_EQ(status, c.compiles ? GL_TRUE : GL_FALSE) << log;
        }
    }
}

// The lines after a moved directive keep their numbers: an error on the
// application's line 5 is reported on line 5, and __LINE__ reads 4 there.
TEST_F(GlesVersionDirective, LinesKeepTheirNumbersAfterTheDirective)
{
    const std::string good = "// licence\n\n#version 300 es\n"
                             "const int line = __LINE__;\n"
                             "int check[line == 4 ? 1 : -1];\n"
                             "void main() { gl_Position = vec4(0.0); }\n";
    auto [status, log] = Compile(GL_VERTEX_SHADER, {good});
    EXPECT_EQ(status, GL_TRUE) << log;
    const std::string bad = "// licence\n\n#version 300 es\n"
                            "in vec4 p;\n"
                            "void main() { gl_Position = undefined_name; }\n";
    std::tie(status, log) = Compile(GL_VERTEX_SHADER, {bad});
    EXPECT_EQ(status, GL_FALSE);
    EXPECT_NE(log.find(":5:"), std::string::npos) << log;
    EXPECT_NE(log.find("undefined_name"), std::string::npos) << log;
}

}  // namespace gles_version_directive_api_test
