// GLSL ES sources: the first byte picks the stage, the rest is the source,
// compiled and linked with a fixed counterpart.  Seeds are the session's
// pairs' sources.
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/gles_session.h"

namespace {

// Turns the input into one shader stage and tries to link it, with a fixed counterpart where the
// stage needs one. The seeds and the input share a layout: byte 0 is taken modulo 3 to choose
// vertex, fragment or compute, and the remaining bytes are the source text. The session is made
// current before the first GL call, and a program that links also has its uniforms touched. The GL
// objects last for one input, while the session is taken by reference from Get.
const char kPlainVertex[] = "#version 300 es\nin vec4 position;\nvoid main() { gl_Position = position; }\n";
const char kPlainFragment[] =
    "#version 300 es\nprecision mediump float;\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n";

// The input is built in a local string, so the pointer given to add holds only for the duration of
// that call. The source's terminating zero is not part of it.
void AddSource(void (*add)(const uint8_t*, size_t), uint8_t stage, const char* source)
{
    std::string input(1, static_cast<char>(stage));
    input += source;
    add(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    for (const FuzzGles::Pair& pair : FuzzGles::kPairs) {
        AddSource(add, 0, pair.vertex);
        AddSource(add, 1, pair.fragment);
    }
    // With a local size of 8 the index runs from 0 to 7, so the first 8 of the 64 shared floats
    // are written.
    AddSource(add, 2, "#version 310 es\nlayout(local_size_x = 8) in;\nshared float s[64];\n"
                      "void main() { s[gl_LocalInvocationIndex] = 1.0; }\n");
    AddSource(add, 0, "#version 300 es\nuniform mat4 m[16];\nvoid main() { gl_Position = m[3][1]; }\n");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    gl.MakeCurrent();
    // A one-byte input gives an empty source. The length is passed on explicitly, so zero bytes
    // inside the input do not end the text early.
    const std::string source(reinterpret_cast<const char*>(data + 1), size - 1);
    const GLenum stages[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER, GL_COMPUTE_SHADER};
    const GLenum stage = stages[data[0] % 3];
    const GLuint program = gl.glCreateProgram();
    const GLuint shader = gl.Shader(stage, source.data(), static_cast<GLint>(source.size()));
    gl.glAttachShader(program, shader);
    GLuint other = 0;
    // A compute shader cannot be linked with other stages, so it goes alone and other stays 0,
    // which the cleanup below tests.
    if (stage != GL_COMPUTE_SHADER) {
        other = gl.Shader(stage == GL_VERTEX_SHADER ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER,
                          stage == GL_VERTEX_SHADER ? kPlainFragment : kPlainVertex);
        gl.glAttachShader(program, other);
    }
    gl.glLinkProgram(program);
    if (gl.Linked(program)) {
        gl.TouchUniforms(program);
    }
    // The shaders are still attached here, so this only marks them; they go once the program is
    // deleted.
    gl.glDeleteShader(shader);
    if (other != 0) {
        gl.glDeleteShader(other);
    }
    gl.glDeleteProgram(program);
    gl.ClearErrors();
    return 0;
}
