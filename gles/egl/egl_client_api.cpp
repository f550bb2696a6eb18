/*
 * Holds the registered table in one atomic pointer; the release store and acquire load let a
 * reader on another thread see the table filled in.
 */
#include "gles/egl/egl_client_api.h"

#include <atomic>

namespace {

constexpr egl_client_api kNoClientApi = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::atomic<const egl_client_api*> g_client_api{&kNoClientApi};

}  // namespace

void egl_client_api_register(const egl_client_api* api)
{
    g_client_api.store(api != nullptr ? api : &kNoClientApi, std::memory_order_release);
}

const egl_client_api* egl_client_api_get(void)
{
    return g_client_api.load(std::memory_order_acquire);
}
