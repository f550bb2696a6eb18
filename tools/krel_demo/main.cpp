// Loads libkrel.so from the folder given as the first argument and calls a
// few of its exported helpers: the bounds-checked print and copy, the module
// names of the log and a warning through the log buffer.
#include <dlfcn.h>
#include <stdio.h>

#include <string>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace {

// Binds five helpers at run time and prints what each returns for ordinary and out-of-range
// arguments. Resolve fills a typed pointer from the loaded library, and main calls nothing until
// all five are bound. Results are printed rather than compared, so exit status 0 means the library
// loaded and the calls returned; 1 means a load or lookup failure and 2 a missing argument.
template <typename Fn>
bool Resolve(void* lib, const char* name, Fn*& fn)
{
    fn = reinterpret_cast<Fn*>(dlsym(lib, name));
    if (fn == nullptr) {
        fprintf(stderr, "krel_demo: %s not exported: %s\n", name, dlerror());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder of libkrel.so>\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/libkrel.so";
    // The path contains a slash, so dlopen opens that file instead of searching the library
    // directories.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "krel_demo: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }

    // decltype takes the signatures from the headers without calling the functions, so these
    // pointers follow any change in the declarations.
    decltype(snprintf_s)* snprintfS = nullptr;
    decltype(memcpy_s)* memcpyS = nullptr;
    decltype(ModuleIdToName)* moduleIdToName = nullptr;
    decltype(LogTypeIsEnabled)* logTypeIsEnabled = nullptr;
    decltype(OutputToBuffer)* outputToBuffer = nullptr;
    if (!Resolve(lib, "snprintf_s", snprintfS) || !Resolve(lib, "memcpy_s", memcpyS) ||
        !Resolve(lib, "ModuleIdToName", moduleIdToName) || !Resolve(lib, "LogTypeIsEnabled", logTypeIsEnabled) ||
        !Resolve(lib, "OutputToBuffer", outputToBuffer)) {
        dlclose(lib);
        return 1;
    }

    char line[64];
    int n = snprintfS(line, sizeof(line), sizeof(line) - 1, "%s reports Vulkan %d.%d.%d (%#x)", "Orvanta 520", 1,
                      2, 250, 0x402000u);
    printf("snprintf_s into %zu bytes: %d \"%s\"\n", sizeof(line), n, line);
    // The count of 7 leaves the eighth byte for the terminator, so at most "a text " of the 22
    // characters can remain.
    char small[8];
    n = snprintfS(small, sizeof(small), sizeof(small) - 1, "%s", "a text too long to fit");
    printf("snprintf_s of a long text into %zu bytes: %d, cut to \"%s\"\n", sizeof(small), n, small);

    // Distinct starting values make the outcome readable: 1 2 3 4 means untouched, zeros mean
    // cleared, nines mean copied.
    unsigned char dest[4] = {1, 2, 3, 4};
    const unsigned char src[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    int code = memcpyS(dest, sizeof(dest), src, sizeof(src));
    printf("memcpy_s of %zu bytes into %zu: code %d, destination now %u %u %u %u\n", sizeof(src), sizeof(dest),
           code, dest[0], dest[1], dest[2], dest[3]);
    // The count of 2 is within the stated size, which leaves the null pointer as the only bad
    // argument.
    code = memcpyS(nullptr, sizeof(dest), src, 2);
    printf("memcpy_s into a null destination: code %d\n", code);

    const int ids[] = {LOG_MODULE_UTILS, LOG_MODULE_RIRAR, LOG_MODULE_OSU, LOG_MODULE_NIMBREL, 37};
    for (int id : ids) {
        printf("ModuleIdToName(%d) = \"%s\"\n", id, moduleIdToName(id));
    }

    if (logTypeIsEnabled(LOG_MODULE_UTILS, LOG_LEVEL_WARNING, true)) {
        outputToBuffer(LOG_LEVEL_WARNING, moduleIdToName(LOG_MODULE_UTILS), "", "", "krel_demo: %s",
                       "a warning through OutputToBuffer");
    }
    fflush(stdout);
    // The resolved pointers are invalid from here on, so calls through them must stay above this
    // line.
    dlclose(lib);
    return 0;
}
