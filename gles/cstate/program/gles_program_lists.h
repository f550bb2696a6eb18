// What the program queries share: the uniform lists in the order the
// uniform index runs over them (samplers, plain uniforms, block members,
// atomic counters, images), and the program locked with its link.
#ifndef GLES_CSTATE_PROGRAM_GLES_PROGRAM_LISTS_H
#define GLES_CSTATE_PROGRAM_GLES_PROGRAM_LISTS_H

#include <stdint.h>

#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"

enum gles_uniform_list_index : uint32_t {
    GLES_UNIFORM_LIST_SAMPLERS = 0,
    GLES_UNIFORM_LIST_PLAIN = 1,
    GLES_UNIFORM_LIST_BLOCK_MEMBERS = 2,
    GLES_UNIFORM_LIST_COUNTERS = 3,
    GLES_UNIFORM_LIST_IMAGES = 4,
    GLES_UNIFORM_LISTS = 5,
};

const cpom_resource_list* gles_uniform_list(const cpom_symbol_table* table, uint32_t list);
uint32_t gles_uniform_list_count(const cpom_symbol_table* table, uint32_t list);
uint32_t gles_uniform_list_base(const cpom_symbol_table* table, uint32_t list);
uint32_t gles_uniform_count(const cpom_symbol_table* table);
// 1 with the list and the entry of a uniform index.
int gles_uniform_split(const cpom_symbol_table* table, uint32_t index, uint32_t* list, uint32_t* entry);
uint32_t gles_resources_longest_name(const cpom_resource_list* list, uint32_t count);
int32_t gles_block_member_block_index(const cpom_symbol_table* table, uint32_t entry);
uint32_t gles_xfb_longest_name(const gles_program_xfb* xfb);
uint32_t gles_node_array_size(const cpom_type_node* node);
const cpom_type_node* gles_node_innermost_array(const cpom_type_node* node);
GLint gles_uniform_location_of(const cpom_symbol_table* table, const char* name);

// The program locked, with a linked state; null after recording the error
// (none for GLES_ERROR_NONE) when it has none.
gles_program_object* gles_program_with_lock(gles_context* context, GLuint program, GLenum error,
                                            gles_message_id message);
void gles_program_unlock(gles_program_object* program);

#endif
