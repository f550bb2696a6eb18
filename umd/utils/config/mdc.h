// Configuration centre: the feature query every subsystem asks where a switch
// chooses between two paths, and the typed value functions of the data centre.
//
// The feature query answers the default given at the call site, so the
// driver's effective configuration is fixed by its call sites (see
// mdc_switches.h for the switch names and their defaults).
#ifndef UMD_UTILS_CONFIG_MDC_H
#define UMD_UTILS_CONFIG_MDC_H

namespace Rirar {

class MutableDataCenter;

// The process's one data centre; null unless MdcCreate made it.
extern MutableDataCenter* pMdcObj;

// Answers defaultValue: no lookup, no lock, no allocation; safe at any time.
bool MdcIsFeatureOn(const char* key, bool defaultValue);
// Test seam, never called by the driver: until called again with null,
// the named switch (a string that outlives the override) answers `on` in
// this copy of the configuration centre.  A test binary's copy is its own;
// the built libraries keep their call sites' defaults.
void MdcOverrideFeatureForTest(const char* key, bool on);

// Typed values through the data centre.  The output holds the default on
// entry; without a data centre or with an unusable argument it is left as it
// was.
void MdcGetStringValue(const char* key, char* buffer, unsigned long size);
void MdcGetIntValue(const char* key, long* value);
void MdcGetBoolValue(const char* key, bool* value);
void MdcGetUintValue(const char* key, unsigned long* value);
void MdcGetDoubleValue(const char* key, double* value);
void MdcSetStringValue(const char* key, const char* value);

// Data-centre life; local to the configuration centre.
void MdcCreate();
void MdcDestroy();

}  // namespace Rirar

extern "C" {
bool CallMdcIsFeatureOn(const char* key, bool defaultValue);
void CallMdcGetStringValue(const char* key, char* buffer, unsigned long size);
void CallMdcGetIntValue(const char* key, long* value);
void CallMdcGetBoolValue(const char* key, bool* value);
void CallMdcGetUintValue(const char* key, unsigned long* value);
void CallMdcGetDoubleValue(const char* key, double* value);
void CallMdcSetStringValue(const char* key, const char* value);

// Test hook, defined only in a test binary: true, with *on set, for a switch
// the test turns on or off in every copy of the configuration centre in its
// process, the driver the loader maps included.  Absent everywhere else.
bool KrelMdcTestSwitch(const char* key, bool* on) __attribute__((weak));
}

#endif
