// The working folder's "./.krel_config", read by the GLES driver's variable
// store: the input is the file, written into a folder of the target's own,
// and the store is loaded from it again.  Seeds are lines of each form the
// reader knows.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"
#include "gles/base/cdbg.h"

namespace {

void EnterOwnFolder()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    char dir[] = "/tmp/krel_fuzz_config_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || cdbg_process_init() != 0) {
        std::fprintf(stderr, "fuzz: no folder of its own\n");
        std::abort();
    }
}

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    const char* const seeds[] = {
        "KREL_CDBG_PERMISSIONS=ALL_WARN,ALL_ERROR\n",
        "FEATURE_A=1\nkrel_fuzz_config_file:FEATURE_A=2\nother_program:FEATURE_A=3\n",
        "# a comment\n\n=nothing\nEMPTY=\nLONG=" "0123456789012345678901234567890123456789\n",
        "NO_LINE_FEED=1",
    };
    for (const char* seed : seeds) {
        add(reinterpret_cast<const uint8_t*>(seed), std::strlen(seed));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnterOwnFolder();
    if (FILE* out = std::fopen("./.krel_config", "wb")) {
        if (size != 0) {
            (void)std::fwrite(data, 1, size, out);
        }
        std::fclose(out);
    }
    (void)chmod("./.krel_config", 0600);
    cdbg_variable_store_reload();
    char value[64];
    (void)cdbg_variable_get_raw("FEATURE_A", value, sizeof(value));
    (void)cdbg_variable_exists("KREL_CDBG_PERMISSIONS");
    unlink("./.krel_config");
    return 0;
}
