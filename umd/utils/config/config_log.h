// Messages of the configuration centre go to the terminal only, under the
// module name "RIRAR" with empty file and function fields.
#ifndef UMD_UTILS_CONFIG_CONFIG_LOG_H
#define UMD_UTILS_CONFIG_CONFIG_LOG_H

#include "umd/utils/dbg/dbg_log.h"

#define MUTABLE_SHOW(level, ...) ShowOnTerminal((level), "RIRAR", "", "", __VA_ARGS__)

#endif
