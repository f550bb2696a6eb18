// PLACEHOLDER: see cpom_varying_later.h.
#include "gles/cpom/cpom_varying_later.h"

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_module.h"

namespace {

void later(std::atomic<bool>& said, const char* what)
{
    // The exchange returns the old value, so exactly one caller sees false and logs, even when
    // several threads arrive together; a separate load and store could log twice.
    if (!said.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "%s are not built yet", what);
    }
}

}  // namespace

int cpom_varying_tables_link_across(cctx_context*, cpom_linked_program* const*, uint16_t)
{
    static std::atomic<bool> said{false};
    later(said, "varying tables across programs");
    return CPOM_FAILED;
}
