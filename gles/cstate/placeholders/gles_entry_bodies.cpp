// PLACEHOLDER: see gles_entry_bodies.h.
#include "gles/cstate/placeholders/gles_entry_bodies.h"

#include <type_traits>


namespace {

template <typename R>
R NoEffect(long long value)
{
    if constexpr (std::is_void_v<R>) {
        (void)value;
    } else if constexpr (std::is_pointer_v<R>) {
        (void)value;
        return nullptr;
    } else {
        return static_cast<R>(value);
    }
}

}  // namespace

// The bodies read none of their arguments yet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define GLES_ENTRY_BODY(ret, name, params, no_effect) \
    ret name params                                   \
    {                                                 \
        return NoEffect<ret>(no_effect);              \
    }
#include "gles/cstate/placeholders/gles_entry_bodies.inc"
#undef GLES_ENTRY_BODY
#pragma GCC diagnostic pop
