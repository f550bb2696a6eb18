// Start-up of the process-wide shader super cache, as the physical device
// and the cache-directory entry point call it.
//
// PLACEHOLDER: the super cache (its directory choice, store, writer and
// cleaning threads) is not there yet.  No directory can be chosen, so the
// callers never set a store up.  The pipelines-and-caches work replaces
// this header with the real store.
#ifndef UMD_VULKAN_PIPELINE_SUPER_CACHE_H
#define UMD_VULKAN_PIPELINE_SUPER_CACHE_H

// True when a directory for this process's cache is chosen afterwards.
inline bool SuperCacheChooseDir()
{
    return false;
}

// Creates the store once per process and starts its cleaning thread.
inline void SuperCacheInit() {}

// The directory an application names for the cache; taken only while none
// is set.
inline void SuperCacheSetDir(const char*) {}

// True when a directory is set or can be chosen.
inline bool SuperCacheIsUsable()
{
    return false;
}

// The one start per process.
inline void SuperCacheStart() {}

#endif
