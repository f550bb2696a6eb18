// The GL commands by name: lookup of entry points and the command ids.
#ifndef GLES_API_GLES_PROC_TABLE_H
#define GLES_API_GLES_PROC_TABLE_H

#include <stdint.h>

typedef void (*gles_proc)(void);

struct gles_proc_entry {
    const char* name;
    uint64_t length;  // terminator not counted
    gles_proc entry;
};

const gles_proc_entry* gles_proc_table_get(void);
uint32_t gles_proc_table_size(void);
// The entry point of exactly this name, null when there is none.
gles_proc gles_proc_address_lookup(const char* name);
// The name of a command id (1..655); null for 0 and ids past the table.
const char* gles_api_name(uint32_t id);

#endif
