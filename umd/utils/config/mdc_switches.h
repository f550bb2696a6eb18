// The driver's run-time switches: every name passed to Rirar::MdcIsFeatureOn,
// with the default each call site passes.  Call sites ask
// Rirar::MdcIsFeatureOn(Rirar::kSwitchQueueKmdBypass.name,
//                       Rirar::kSwitchQueueKmdBypass.defaultOn)
// so that name and default stay one definition.
#ifndef UMD_UTILS_CONFIG_MDC_SWITCHES_H
#define UMD_UTILS_CONFIG_MDC_SWITCHES_H

#include "umd/utils/config/mdc.h"

namespace Rirar {

// Ties a switch's name to its default so that a call site cannot pair one with the wrong other. It
// stays a plain aggregate of a pointer and a bool, which lets the constants below be constexpr.
struct MdcSwitch {
    // Points to a string literal in the definitions below, so it lives as long as the program and
    // is never freed. MdcIsFeatureOn compares the text, not the address.
    const char* name;
    bool defaultOn;
};

// Takes both members from one object. Nothing is cached: each call asks again, so a test override
// set between two calls changes the second answer. Without an override the result is defaultOn.
inline bool MdcIsSwitchOn(const MdcSwitch& sw)
{
    return MdcIsFeatureOn(sw.name, sw.defaultOn);
}

// Being inline, each constant is one object shared by the source files that include this header.
// Its string is what the query compares, so changing the string also changes the name a test has
// to override.
inline constexpr MdcSwitch kSwitchTransferForceWithCompute{"Transfer.ForceWithCompute", false};
inline constexpr MdcSwitch kSwitchTransferCopyBufferToImageWithCpu{"Transfer.CopyBufferToImageWithCpu", false};
inline constexpr MdcSwitch kSwitchQueueKmdBypass{"Queue.KmdBypass", false};
inline constexpr MdcSwitch kSwitchQueueForceWaitIdle{"Queue.ForceWaitIdle", false};
inline constexpr MdcSwitch kSwitchQueueWfiAfterCmdlist{"Queue.WfiAfterCmdlist", false};
inline constexpr MdcSwitch kSwitchQueueDumpCtsVector{"Queue.DumpCtsVector", false};
inline constexpr MdcSwitch kSwitchQueueWaitForReleaseFence{"Queue.WaitForReleaseFence", false};
inline constexpr MdcSwitch kSwitchQueueForceUniformExtraSync{"Queue.ForceUniformExtraSync", false};
// Some identifiers from here on leave out the section. The query needs the full string, here
// "Optimization.DisableDynStateOptimization".
inline constexpr MdcSwitch kSwitchDisableDynStateOptimization{"Optimization.DisableDynStateOptimization", false};
inline constexpr MdcSwitch kSwitchDisableSuperbinResolve{"Optimization.DisableSuperbinResolve", false};
inline constexpr MdcSwitch kSwitchDisableVr{"Optimization.DisableVr", false};
// This name is the beginning of "Optimization.DisableSuperbinResolve", but names are compared
// whole, so overriding one leaves the other at its default.
inline constexpr MdcSwitch kSwitchDisableSuperbin{"Optimization.DisableSuperbin", false};
inline constexpr MdcSwitch kSwitchDisableSubpassDependency{"Optimization.DisableSubpassDependency", false};
inline constexpr MdcSwitch kSwitchDumpEnableResultDump{"Dump.EnableResultDump", false};
// The comparison is case-sensitive and covers the full length, which keeps this apart from
// "Optimization.DisableVr".
inline constexpr MdcSwitch kSwitchDisableVRS{"Optimization.DisableVRS", false};
inline constexpr MdcSwitch kSwitchForceBlendShader{"Optimization.ForceBlendShader", false};
inline constexpr MdcSwitch kSwitchDisableMinMaxBlendFixedMode{"Optimization.DisableMinMaxBlendFixedMode", false};
inline constexpr MdcSwitch kSwitchDisableCompilerReplace{"Optimization.DisableCompilerReplace", false};
inline constexpr MdcSwitch kSwitchDisableLtoCache{"Optimization.DisableLtoCache", false};
inline constexpr MdcSwitch kSwitchDisableBlendShaderCache{"Optimization.DisableBlendShaderCache", false};
inline constexpr MdcSwitch kSwitchDisableAdvancedTextureFilter{"Optimization.DisableAdvancedTextureFilter", false};
inline constexpr MdcSwitch kSwitchDisableConstantFolding{"Optimization.DisableConstantFolding", false};
inline constexpr MdcSwitch kSwitchDisablePipelineCache{"Optimization.DisablePipelineCache", false};
// One of the two switches here with a default of true; the other is kSwitchDisableMmngrDetailInfo.
// A call site that passed a literal false for it would get the opposite answer.
inline constexpr MdcSwitch kSwitchDisableSuperCache{"Optimization.DisableSuperCache", true};
inline constexpr MdcSwitch kSwitchDumpShaderBinary{"Dump.DumpShaderBinary", false};
inline constexpr MdcSwitch kSwitchDisableCoarseZ{"Optimization.DisableCoarseZ", false};
inline constexpr MdcSwitch kSwitchForceJudgeRcz{"Optimization.ForceJudgeRcz", false};
inline constexpr MdcSwitch kSwitchDisableCzBufferReuse{"Optimization.DisableCzBufferReuse", false};
inline constexpr MdcSwitch kSwitchDisableDrawDiscard{"Optimization.DisableDrawDiscard", false};
inline constexpr MdcSwitch kSwitchDisablePartialClear{"Optimization.DisablePartialClear", false};
inline constexpr MdcSwitch kSwitchDisableBinSort{"Optimization.DisableBinSort", false};
inline constexpr MdcSwitch kSwitchDisableVrlc{"Optimization.DisableVrlc", false};
inline constexpr MdcSwitch kSwitchDisableCrc{"Optimization.DisableCrc", false};
inline constexpr MdcSwitch kSwitchDisableWsiCrc{"Optimization.DisableWsiCrc", false};
inline constexpr MdcSwitch kSwitchDisableLdStOp{"Optimization.DisableLdStOp", false};
inline constexpr MdcSwitch kSwitchDisableOneBin{"Optimization.DisableOneBin", false};
inline constexpr MdcSwitch kSwitchLogInfo{"LOG.INFO", false};
inline constexpr MdcSwitch kSwitchDisableMmngrDetailInfo{"DetailLog.DisableMmngrDetailInfo", true};
// This name has two dots. The feature query uses it whole, while a typed read through the data
// centre would split it at the first dot.
inline constexpr MdcSwitch kSwitchDfxSystraceEnable{"Dfx.Systrace.Enable", false};
// Independent of the switch above: the strings differ, so turning one on does not turn on the
// other.
inline constexpr MdcSwitch kSwitchDebugSystrace{"Debug.Systrace", false};

// Holds copies of the constants above in the order they are declared, so that code can walk over
// them all. The array's size follows from the list, but nothing ties the list to the declarations:
// a new switch has to be added in both places, and it must be declared before this point.
inline constexpr MdcSwitch kDriverSwitches[] = {
    kSwitchTransferForceWithCompute, kSwitchTransferCopyBufferToImageWithCpu,
    kSwitchQueueKmdBypass, kSwitchQueueForceWaitIdle, kSwitchQueueWfiAfterCmdlist,
    kSwitchQueueDumpCtsVector, kSwitchQueueWaitForReleaseFence, kSwitchQueueForceUniformExtraSync,
    kSwitchDisableDynStateOptimization, kSwitchDisableSuperbinResolve, kSwitchDisableVr,
    kSwitchDisableSuperbin, kSwitchDisableSubpassDependency, kSwitchDumpEnableResultDump,
    kSwitchDisableVRS, kSwitchForceBlendShader, kSwitchDisableMinMaxBlendFixedMode,
    kSwitchDisableCompilerReplace, kSwitchDisableLtoCache, kSwitchDisableBlendShaderCache,
    kSwitchDisableAdvancedTextureFilter, kSwitchDisableConstantFolding, kSwitchDisablePipelineCache,
    kSwitchDisableSuperCache, kSwitchDumpShaderBinary, kSwitchDisableCoarseZ, kSwitchForceJudgeRcz,
    kSwitchDisableCzBufferReuse, kSwitchDisableDrawDiscard, kSwitchDisablePartialClear,
    kSwitchDisableBinSort, kSwitchDisableVrlc, kSwitchDisableCrc, kSwitchDisableWsiCrc,
    kSwitchDisableLdStOp, kSwitchDisableOneBin, kSwitchLogInfo, kSwitchDisableMmngrDetailInfo,
    kSwitchDfxSystraceEnable, kSwitchDebugSystrace,
};

}  // namespace Rirar

#endif
