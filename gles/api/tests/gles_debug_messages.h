// Debug output as the suites of this folder read it: every message a
// context reports through glDebugMessageCallback, in the order it came.
#ifndef GLES_API_TESTS_GLES_DEBUG_MESSAGES_H
#define GLES_API_TESTS_GLES_DEBUG_MESSAGES_H

#include <GLES3/gl32.h>

#include <string>
#include <vector>

namespace GlesApiTests {

struct DebugMessage {
    GLenum source;
    GLenum type;
    GLuint id;
    GLenum severity;
    std::string text;
};

// The callback; its user pointer is the std::vector<DebugMessage> to fill.
inline void GL_APIENTRY CollectDebugMessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                            const GLchar* text, const void* user)
{
    auto* messages = static_cast<std::vector<DebugMessage>*>(const_cast<void*>(user));
    messages->push_back({source, type, id, severity, std::string(text, static_cast<size_t>(length))});
}

}  // namespace GlesApiTests

#endif
