// Logging of the utility library: through the writer of the driver it is
// built into (log_hook.h).
#ifndef UMD_UTILS_CORE_SRC_CORE_LOG_H
#define UMD_UTILS_CORE_SRC_CORE_LOG_H

#include "umd/utils/core/log_hook.h"

#define UTILS_LOG_ERROR(text) Utils::ReportError(text)

#endif
