// Program resources as the program interfaces number them: the entries a
// resource list enumerates from its type trees (arrays, structures and
// blocks unrolled into names such as light[2].color), an entry's name,
// offset and uniform record, a name mapped back to its entry, and the
// numbering and names of block instances.
#ifndef GLES_CPOM_CPOM_RESOURCES_H
#define GLES_CPOM_CPOM_RESOURCES_H

#include <stdint.h>

#include "gles/cpom/symbols/cpom_symbol_table.h"

// The entry's leaf node, or null; writes the entry's name truncated to
// size - 1 characters (nothing for size 0); *missing is -1 without entry.
const cpom_type_node* cpom_resources_get(const cpom_resource_list* list, uint32_t entry, char* name, uint32_t size,
                                         int32_t* missing);
// The entry's leaf node, or null, with its byte offset and the length of
// its name without terminator.
const cpom_type_node* cpom_resources_query_property(const cpom_resource_list* list, uint32_t entry, int32_t* offset,
                                                    uint32_t* name_length);
// The entry index of a name, -1 for none.
int32_t cpom_resources_index_by_name(const cpom_resource_list* list, const char* name);
// The uniform-record index of an entry, -1 for none.
int32_t cpom_resources_entry_record(const cpom_resource_list* list, uint32_t entry);
// The entry's leaf node and the number of elements of its innermost array
// level (1 for a non-array).
const cpom_type_node* cpom_resources_top_level_symbol(const cpom_resource_list* list, uint32_t entry);
// The member of a block that holds the entry (a block's top-level member),
// null for an entry outside blocks.
const cpom_type_node* cpom_resources_top_level_member(const cpom_resource_list* list, uint32_t entry);

// Block instances of the uniform-block and storage-block lists.
int32_t cpom_blocks_index_by_name(const cpom_resource_list* list, const char* name);
// Characters written, 0 for size 0, -1 when the block does not exist.
int32_t cpom_blocks_write_name(const cpom_resource_list* list, uint32_t block, char* buffer, uint32_t size);
// The instance name's length plus 1, 0 when the block does not exist.
uint32_t cpom_blocks_name_length_of(const cpom_resource_list* list, uint32_t block);
// Writes up to `wanted` entry indices (of the list's own numbering, plus
// base) of the members of a block; the count written.
uint32_t cpom_blocks_collect_members(const cpom_resource_list* list, uint32_t block, uint32_t base, int32_t* out,
                                     uint32_t wanted);

#endif
