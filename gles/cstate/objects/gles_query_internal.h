// What the state-query files share: the tagged value a pname switch
// answers with, its delivery in the type the command asks for, and the
// check for a missing output.
#ifndef GLES_CSTATE_OBJECTS_GLES_QUERY_INTERNAL_H
#define GLES_CSTATE_OBJECTS_GLES_QUERY_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/objects/gles_query.h"

struct gles_context;

namespace GlesQuery {

// A value answered by a switch: its buffer, type and count, and which of
// the conversion rules apply.
struct Answer {
    uint32_t type = GLES_VALUE_UINT;
    uint32_t count = 1;
    bool normalised = false;  // rule N
    bool enumerated = false;  // rule E
    alignas(8) uint8_t values[GLES_QUERY_BUFFER_BYTES] = {};

    void U(uint32_t v)
    {
        memcpy(values, &v, 4);
    }
    void Us(const uint32_t* v, uint32_t n)
    {
        memcpy(values, v, 4 * n);
        count = n;
    }
    void E(uint32_t v)
    {
        U(v);
        enumerated = true;
    }
    void I4(const int32_t v[4])
    {
        memcpy(values, v, 16);
        type = GLES_VALUE_INT;
        count = 4;
    }
    void Fs(const float* v, uint32_t n)
    {
        memcpy(values, v, 4 * n);
        type = GLES_VALUE_FLOAT;
        count = n;
    }
    void F(float v)
    {
        Fs(&v, 1);
    }
    void B(bool v)
    {
        values[0] = v ? 1 : 0;
        type = GLES_VALUE_BOOLEAN;
    }
};

// Writes the answer into params in the requested type.
void Deliver(const Answer& a, void* params, uint32_t requested);
// True, with GL_INVALID_VALUE recorded, when params is null.
bool NullOutput(gles_context* context, const void* params);

}  // namespace GlesQuery

#endif
