// Diagnostics hook of the driver.  Callers raise events by category and id;
// every instance is an empty hook, so raising one costs nothing.
#ifndef UMD_UTILS_CONFIG_RIRAR_TRACE_H
#define UMD_UTILS_CONFIG_RIRAR_TRACE_H

namespace Rirar {

// Kind of a memory-dump event (category 1, id 4).  The hook does not look at it.
enum MEMORY_DUMP_TYPE : int {
    MEMORY_DUMP_DEFAULT = 0,
};

inline constexpr int kTraceCategoryMemory = 1;
inline constexpr int kTraceIdMemoryDump = 4;

class Manager {
public:
    // Memory dump: (MEMORY_DUMP_TYPE, Base::BaseContext*, gpu address,
    // cpu address, size, int32 -1, int32 0).
    template <int category, int id, typename... Args>
    static void Trace(Args&&... args)
    {
        ((void)args, ...);
    }
};

}  // namespace Rirar

#endif
