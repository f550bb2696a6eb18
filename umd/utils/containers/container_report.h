// Failure reports shared by the container templates.  Kept out of line so
// that the growth paths of the templates stay small at every call site.
#ifndef UMD_UTILS_CONTAINERS_CONTAINER_REPORT_H
#define UMD_UTILS_CONTAINERS_CONTAINER_REPORT_H

namespace Utils {

// Logs "Heap allocation failed." under UTILS at WARNING.
[[gnu::cold]] void ReportHeapAllocationFailure();

}  // namespace Utils

#endif
