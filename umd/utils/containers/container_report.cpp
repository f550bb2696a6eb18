/*
 * Logs a heap allocation failure as a warning for the container templates.
 */
#include "umd/utils/containers/container_report.h"

#include "umd/utils/dbg/dbg_log.h"

namespace Utils {

void ReportHeapAllocationFailure()
{
    KREL_LOG_WARN(LOG_MODULE_UTILS, "Heap allocation failed.");
}

}  // namespace Utils
