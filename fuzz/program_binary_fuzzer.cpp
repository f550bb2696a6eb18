// GL program binaries an application hands back through glProgramBinary:
// seeds are the binaries glGetProgramBinary gives for the session's pairs.
#include "fuzz/fuzz_target.h"
#include "fuzz/gles_session.h"

namespace {

// Loads the whole input as a program binary under one fixed format and touches the uniforms if the
// program then counts as linked. Seeds take the opposite path: a pair is linked, its binary read
// out and its bytes added without their format, so both sides rely on this constant.
constexpr GLenum kFormat = 0x8F61;  // the driver's one program binary format

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    gl.MakeCurrent();
    for (const FuzzGles::Pair& pair : FuzzGles::kPairs) {
        const GLuint program = gl.Program(pair.vertex, pair.fragment);
        GLint length = 0;
        gl.glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
        if (gl.Linked(program) && length > 0) {
            std::vector<uint8_t> bytes(static_cast<size_t>(length));
            GLsizei written = 0;
            GLenum format = 0;
            gl.glGetProgramBinary(program, length, &written, &format, bytes.data());
            // The count the driver wrote is used, not the length queried before, so unwritten tail
            // bytes stay out of the seed.
            add(bytes.data(), static_cast<size_t>(written));
        }
        gl.glDeleteProgram(program);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    gl.MakeCurrent();
    const GLuint program = gl.glCreateProgram();
    // Loading a binary sets the link status itself, so no glLinkProgram call comes before the
    // test.
    gl.glProgramBinary(program, kFormat, data, static_cast<GLsizei>(size));
    if (gl.Linked(program)) {
        gl.TouchUniforms(program);
    }
    gl.glDeleteProgram(program);
    gl.ClearErrors();
    return 0;
}
