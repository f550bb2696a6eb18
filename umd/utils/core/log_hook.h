// Where the utility library's error lines go.  The library is built into
// each driver, and each driver's copy reports through the writer that same
// driver installs; with none installed it stays silent.  A plain variable
// per copy: no driver's lines can reach another driver's log.
#ifndef UMD_UTILS_CORE_LOG_HOOK_H
#define UMD_UTILS_CORE_LOG_HOOK_H

namespace Utils {

using ErrorWriter = void (*)(const char* text);

void SetErrorWriter(ErrorWriter writer);
void ReportError(const char* text);

}  // namespace Utils

#endif
