// Debug output of a context: the filters of each debug group (the id
// bitmap that the driver's own error ids share with application ids
// below 320, a source x type x severity table and per-id nodes of
// application and third-party messages), delivery to the application's
// callback or to a log of 256 messages, debug groups and object labels.
#ifndef GLES_CSTATE_STATE_GLES_DEBUG_H
#define GLES_CSTATE_STATE_GLES_DEBUG_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

struct gles_context;

// One-hot codes of the sources, types and severities inside the filter.
enum : uint32_t {
    GLES_DEBUG_SOURCE_API = 1,
    GLES_DEBUG_SOURCE_WINDOW_SYSTEM = 2,
    GLES_DEBUG_SOURCE_SHADER_COMPILER = 4,
    GLES_DEBUG_SOURCE_THIRD_PARTY = 8,
    GLES_DEBUG_SOURCE_APPLICATION = 16,
    GLES_DEBUG_SOURCE_OTHER = 32,
    GLES_DEBUG_TYPE_ERROR = 1,
    GLES_DEBUG_TYPE_PUSH_GROUP = 128,
    GLES_DEBUG_TYPE_POP_GROUP = 256,
    GLES_DEBUG_SEVERITY_HIGH = 1,
    GLES_DEBUG_SEVERITY_NOTIFICATION = 8,
    GLES_DEBUG_ANY = 0xFFFF,
};

inline constexpr uint32_t GLES_DEBUG_GROUPS = 64;
inline constexpr uint32_t GLES_DEBUG_LOG_ENTRIES = 256;
inline constexpr uint32_t GLES_DEBUG_MESSAGE_CHARACTERS = 1024;  // with the terminator
inline constexpr uint32_t GLES_DEBUG_ID_BITS = 320;
inline constexpr uint32_t GLES_DEBUG_FILTER_BITS = 216;

struct gles_debug_id_node {
    gles_debug_id_node* next;
    // Nine 5-bit groups, one per type: bits 0..3 the severities that pass,
    // bit 4 an explicit enable.
    uint64_t mask;
    uint32_t id;
};

struct gles_debug_group {
    uint64_t id_bitmap[GLES_DEBUG_ID_BITS / 64];
    uint8_t filter[GLES_DEBUG_FILTER_BITS / 8];
    gles_debug_id_node* application_ids;
    gles_debug_id_node* third_party_ids;
    uint32_t id;
    uint32_t source;
    char message[GLES_DEBUG_MESSAGE_CHARACTERS];
};

struct gles_debug_log_entry {
    uint32_t source;
    uint32_t type;
    uint32_t id;
    uint32_t severity;
    char text[GLES_DEBUG_MESSAGE_CHARACTERS];
};

struct gles_debug_state {
    GLDEBUGPROC callback;
    const void* user_param;
    gles_debug_group groups[GLES_DEBUG_GROUPS];
    uint32_t depth;
    gles_debug_log_entry log[GLES_DEBUG_LOG_ENTRIES];
    uint32_t write_index;
    uint32_t read_index;
    uint8_t empty;
};

// The one entry of every message: codes, not enums.
void gles_debug_emit(gles_context* context, uint32_t source, uint32_t type, uint32_t id, uint32_t severity,
                     int32_t length, const char* text);

// Command bodies.
void gles_debug_message_control(gles_context* context, GLenum source, GLenum type, GLenum severity, GLsizei count,
                                const GLuint* ids, GLboolean enabled);
void gles_debug_message_insert(gles_context* context, GLenum source, GLenum type, GLuint id, GLenum severity,
                               GLsizei length, const GLchar* buf);
void gles_debug_message_callback(gles_context* context, GLDEBUGPROC callback, const void* user_param);
GLuint gles_get_debug_message_log(gles_context* context, GLuint count, GLsizei buf_size, GLenum* sources,
                                  GLenum* types, GLuint* ids, GLenum* severities, GLsizei* lengths,
                                  GLchar* message_log);
void gles_push_debug_group(gles_context* context, GLenum source, GLuint id, GLsizei length, const GLchar* message);
void gles_pop_debug_group(gles_context* context);
void gles_object_label(gles_context* context, GLenum identifier, GLuint name, GLsizei length, const GLchar* label);
void gles_get_object_label(gles_context* context, GLenum identifier, GLuint name, GLsizei buf_size, GLsizei* length,
                           GLchar* label);
void gles_object_ptr_label(gles_context* context, const void* ptr, GLsizei length, const GLchar* label);
void gles_get_object_ptr_label(gles_context* context, const void* ptr, GLsizei buf_size, GLsizei* length,
                               GLchar* label);

// The state module's reset at context creation and its release.
void gles_debug_state_reset(gles_context* context);
void gles_debug_state_free(gles_context* context);

// Query values.
uint32_t gles_debug_group_depth(gles_context* context);
uint32_t gles_debug_logged_messages(gles_context* context);
uint32_t gles_debug_next_message_length(gles_context* context);
void* gles_debug_callback_function(gles_context* context);
void* gles_debug_callback_user_param(gles_context* context);

// The name of a command by its id, for message texts; the entry layer
// registers the lookup when the library is loaded.
void gles_register_command_names(const char* (*name)(uint32_t id));
const char* gles_command_name(uint32_t id);

#endif
