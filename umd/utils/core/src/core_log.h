// Logging of the utility library.  Both drivers link this library, but only
// libkrel has the logging facility; the references are weak so that the
// library reports through it inside libkrel and stays silent inside
// libzentgl, which must not carry libkrel's log writer.
#ifndef UMD_UTILS_CORE_SRC_CORE_LOG_H
#define UMD_UTILS_CORE_SRC_CORE_LOG_H

#include "umd/utils/dbg/dbg_log.h"

#pragma weak LogTypeIsEnabled
#pragma weak ModuleIdToName
#pragma weak OutputToFile

#define UTILS_LOG_ERROR(...)                                       \
    do {                                                           \
        if (&OutputToFile != nullptr) {                            \
            KREL_LOG_ERROR(LOG_MODULE_UTILS, __VA_ARGS__);         \
        }                                                          \
    } while (0)

#endif
