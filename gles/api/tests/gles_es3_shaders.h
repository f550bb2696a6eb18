// Shader compiles and the extension list as the OpenGL ES 3.x suites of
// this folder read them, through the library's exports on the current
// context.  Include after a GLES 2/3 header.
#ifndef GLES_API_TESTS_GLES_ES3_SHADERS_H
#define GLES_API_TESTS_GLES_ES3_SHADERS_H

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"

namespace GlesApiTests {

// The compile status and info log of one shader of that stage made of
// those strings.
inline std::pair<GLint, std::string> CompileShader(GLenum stage, const std::vector<std::string>& strings)
{
    auto create = Symbol<decltype(&::glCreateShader)>("glCreateShader");
    auto source = Symbol<decltype(&::glShaderSource)>("glShaderSource");
    auto compile = Symbol<decltype(&::glCompileShader)>("glCompileShader");
    auto get = Symbol<decltype(&::glGetShaderiv)>("glGetShaderiv");
    auto log = Symbol<decltype(&::glGetShaderInfoLog)>("glGetShaderInfoLog");
    auto destroy = Symbol<decltype(&::glDeleteShader)>("glDeleteShader");
    const GLuint shader = create(stage);
    std::vector<const GLchar*> texts;
    for (const std::string& s : strings) {
        texts.push_back(s.c_str());
    }
    source(shader, static_cast<GLsizei>(texts.size()), texts.data(), nullptr);
    compile(shader);
    GLint status = -1;
    get(shader, GL_COMPILE_STATUS, &status);
    char buffer[4096] = {};
    log(shader, sizeof(buffer), nullptr, buffer);
    destroy(shader);
    return {status, buffer};
}

// The names the current context's extension string lists.
inline std::set<std::string> ListedExtensions()
{
    auto get_string = Symbol<decltype(&::glGetString)>("glGetString");
    std::istringstream in(reinterpret_cast<const char*>(get_string(GL_EXTENSIONS)));
    std::set<std::string> names;
    for (std::string name; in >> name;) {
        names.insert(name);
    }
    return names;
}

}  // namespace GlesApiTests

#endif  // GLES_API_TESTS_GLES_ES3_SHADERS_H
