// PLACEHOLDER: see gles_fixed_later.h.
#include "gles/cstate/placeholders/gles_fixed_later.h"

#include <string.h>

#include <type_traits>

#include "gles/cstate/gles_context.h"

namespace {

template <typename T>
uint64_t FixedCallWord(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        const float f = static_cast<float>(value);
        uint32_t bits = 0;
        memcpy(&bits, &f, sizeof(bits));
        return bits;
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

template <typename... A>
void StoreFixedCall(const char* body, gles_context* context, A... args)
{
    static_assert(sizeof...(A) <= sizeof(gles_fixed_call_stub::args) / sizeof(uint64_t));
    gles_fixed_call_stub& stub = context->stubs.fixed_call;
    stub = gles_fixed_call_stub{body, stub.calls + 1, static_cast<uint32_t>(sizeof...(A)), {FixedCallWord(args)...}};
}

}  // namespace

#define GLES_FIXED_BODY(ret, name, params, args) \
    ret name params                              \
    {                                            \
        GLES_FIXED_STORE args;                   \
        return static_cast<ret>(0);              \
    }
#define GLES_FIXED_STORE(...) StoreFixedCall(__func__, __VA_ARGS__)
#include "gles/cstate/placeholders/gles_fixed_later.inc"
#undef GLES_FIXED_STORE
#undef GLES_FIXED_BODY
