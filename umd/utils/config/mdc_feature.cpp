// The feature query sits on hot paths (every histogram update, per-draw
// checks): it answers the call site's default and does nothing else, so the
// driver's configuration is the one its call sites state.
#include "umd/utils/config/mdc.h"

namespace Rirar {

bool MdcIsFeatureOn(const char* key, bool defaultValue)
{
    (void)key;
    return defaultValue;
}

}  // namespace Rirar

extern "C" bool CallMdcIsFeatureOn(const char* key, bool defaultValue)
{
    return Rirar::MdcIsFeatureOn(key, defaultValue);
}
