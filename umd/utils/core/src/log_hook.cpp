/*
 * Hands error text to one installable writer and drops the text while none is set.
 */
#include "umd/utils/core/log_hook.h"

namespace Utils {
namespace {

ErrorWriter g_writer = nullptr;

}  // namespace

void SetErrorWriter(ErrorWriter writer)
{
    __atomic_store_n(&g_writer, writer, __ATOMIC_RELEASE);
}

void ReportError(const char* text)
{
    // One load serves both test and call, so a concurrent reset to null cannot come between them.
    if (ErrorWriter writer = __atomic_load_n(&g_writer, __ATOMIC_ACQUIRE)) {
        writer(text);
    }
}

}  // namespace Utils
