/*
 * Opens the DRM card node, copies its usable connectors and their modes into arrays, and answers
 * the Vulkan display queries from those arrays. InitWsi drives the set-up: Init opens the node and
 * reads the card's resources, InitConnector turns the valid connectors into displays, and
 * DestroyWsi undoes it. The display and mode handles given out are the addresses of array
 * elements, so the arrays must neither move nor be freed while a handle is in use. The queries
 * change nothing in the instance.
 */
#include "umd/wsi/drm_display.h"

#include <fcntl.h>

#include "platform/seam/kmd_seam.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/wsi/drm_kms.h"
#include "umd/wsi/wsi.h"

namespace Wsi {

namespace {

// The count-and-array result of the display queries as an ErrorCode.
ErrorCode Enumerated(VkResult result)
{
    // EC_INCOMPLETE is kept apart from failure, so a caller can tell a short array from an error.
    return result == VK_INCOMPLETE ? EC_INCOMPLETE : (result == VK_SUCCESS ? EC_SUCCESS : EC_FAILURE);
}

}  // namespace

bool JudgeConnectorValid(drmModeConnector* connector)
{
    // KmsGetConnector returns null on failure, so null is tested before the fields are read. The
    // connection state isn't tested here but in FillDisplayInfo.
    return connector != nullptr && connector->count_modes > 0 && connector->mmHeight != 0 && connector->mmWidth != 0;
}

// ---- display -------------------------------------------------------------------

DrmDisplay::~DrmDisplay()
{
    // The modes are raw memory on which no constructor ran, so a plain Free is enough.
    if (m_modes != nullptr) {
        m_allocator.Free(m_modes);
        m_modes = nullptr;
    }
}

// Copies what the display needs, since InitConnector frees the connector right afterwards. It is
// to run once per display, as InitDisplayMode replaces m_modes without freeing an earlier array.
void DrmDisplay::FillDisplayInfo(drmModeConnector* connector)
{
    m_connection = connector->connection;
    if (m_connection != DRM_MODE_CONNECTED) {
        return;
    }
    if (InitDisplayMode(connector) != EC_SUCCESS) {
        // m_modeCount is still 0 here, so no loop over the modes reaches the null m_modes.
        m_connection = DRM_MODE_UNKNOWNCONNECTION;
        return;
    }
    m_physicalHeight = connector->mmHeight;
    m_physicalWidth = connector->mmWidth;
    m_modeCount = static_cast<uint32_t>(connector->count_modes);
}

ErrorCode DrmDisplay::InitDisplayMode(drmModeConnector* connector)
{
    if (connector->count_modes <= 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The count is widened first, so the product is worked out in 64 bits.
    const uint64_t bytes = sizeof(DrmDisplayMode) * static_cast<uint64_t>(connector->count_modes);
    auto* modes = static_cast<DrmDisplayMode*>(m_allocator.Allocate(bytes, 4));
    if (modes == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(modes, bytes, 0, bytes);
    for (int i = 0; i < connector->count_modes; ++i) {
        const drmModeModeInfo& info = connector->modes[i];
        // The DRM mode is copied by value, its name included, so nothing points back into the
        // connector.
        modes[i].SetDrmMode(info);
        modes[i].SetModeType(info.type);
        modes[i].SetResolution(info.hdisplay, info.vdisplay);
        modes[i].SetRefreshRate(info.vrefresh);
        modes[i].SetConnectorId(connector->connector_id);
    }
    m_modes = modes;
    return EC_SUCCESS;
}

// The first mode whose type is exactly DRM_PREFERRED_MODE_TYPE wins. Without one, modes of
// 1920x1080 and 1280x1200 give 1920x1200. A display with no modes gives 0x0.
void DrmDisplay::GetPreferredResolution(VkExtent2D& extent) const
{
    extent = {0, 0};
    for (uint32_t i = 0; i < m_modeCount; ++i) {
        if (m_modes[i].GetModeType() == DRM_PREFERRED_MODE_TYPE) {
            m_modes[i].GetResolution(extent);
            return;
        }
    }
    // Each dimension's largest on its own, so the result may be no mode's.
    for (uint32_t i = 0; i < m_modeCount; ++i) {
        if (m_modes[i].GetHorizontalSize() > extent.width) {
            extent.width = m_modes[i].GetHorizontalSize();
        }
        if (m_modes[i].GetVerticalSize() > extent.height) {
            extent.height = m_modes[i].GetVerticalSize();
        }
    }
}

// Compares size and refresh rate, not addresses, so an equal mode of another display counts as
// supported.
bool DrmDisplay::SupportDisplayMode(const DrmDisplayMode* mode) const
{
    for (uint32_t i = 0; i < m_modeCount; ++i) {
        // IsCompatible takes the vertical size first; swapped arguments would still compile, and
        // 1920x1080 would be looked for as 1080x1920.
        if (m_modes[i].IsCompatible(mode->GetVerticalSize(), mode->GetHorizontalSize(),
                                    mode->GetRefreshRateMilliHertz())) {
            return true;
        }
    }
    return false;
}

ErrorCode DrmDisplay::GetDisplayModeProperties(uint32_t* count, VkDisplayModePropertiesKHR* properties)
{
    // A null array is refused here rather than answered with the count, which GetDisplayModeNum
    // gives.
    if (properties == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const auto fill = [this](VkDisplayModePropertiesKHR& out, uint32_t i) {
        // The handle is the element's address, which stays good until the display is destroyed.
        out.displayMode = reinterpret_cast<VkDisplayModeKHR>(&m_modes[i]);
        out.parameters.visibleRegion = {m_modes[i].GetHorizontalSize(), m_modes[i].GetVerticalSize()};
        out.parameters.refreshRate = m_modes[i].GetRefreshRateMilliHertz();
        return VK_SUCCESS;
    };
    return Enumerated(Core::EnumerateOut(*count, properties, m_modeCount, fill));
}

ErrorCode DrmDisplay::GetDisplayModeProperties2(uint32_t* count, VkDisplayModeProperties2KHR* properties)
{
    if (properties == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Only displayModeProperties is written, so fill leaves the caller's sType and pNext alone.
    const auto fill = [this](VkDisplayModeProperties2KHR& out, uint32_t i) {
        VkDisplayModePropertiesKHR& props = out.displayModeProperties;
        props.displayMode = reinterpret_cast<VkDisplayModeKHR>(&m_modes[i]);
        props.parameters.visibleRegion = {m_modes[i].GetHorizontalSize(), m_modes[i].GetVerticalSize()};
        props.parameters.refreshRate = m_modes[i].GetRefreshRateMilliHertz();
        return VK_SUCCESS;
    };
    return Enumerated(Core::EnumerateOut(*count, properties, m_modeCount, fill));
}

ErrorCode DrmDisplay::CreateDisplayMode(const VkDisplayModeCreateInfoKHR* createInfo, VkDisplayModeKHR* mode)
{
    // No mode is made: the display offers only the modes its connector has.
    const VkDisplayModeParametersKHR& wanted = createInfo->parameters;
    // The match is exact: for a 1920x1080 mode at 60 hertz, a wanted rate of 60000 matches and
    // 59940 doesn't. Of several equal modes the first is returned, and on failure the caller's
    // handle isn't written.
    for (uint32_t i = 0; i < m_modeCount; ++i) {
        if (m_modes[i].IsCompatible(wanted.visibleRegion.height, wanted.visibleRegion.width, wanted.refreshRate)) {
            *mode = reinterpret_cast<VkDisplayModeKHR>(&m_modes[i]);
            return EC_SUCCESS;
        }
    }
    return EC_INITIALIZATION_FAILED;
}

// ---- instance ------------------------------------------------------------------

DrmInstance::~DrmInstance()
{
    // NewArray built one element per connector, not one per display, so the number to destroy
    // comes from m_resources. This must therefore come before m_resources is freed.
    if (m_displays != nullptr && m_resources != nullptr && m_resources->count_connectors > 0) {
        m_allocator.DeleteArray(m_displays, static_cast<uint64_t>(m_resources->count_connectors));
    }
    m_displays = nullptr;
    if (m_fd != -1) {
        KmdClose(m_fd);
        m_fd = -1;
    }
    KmsFreeResources(m_resources, m_allocator);
    m_resources = nullptr;
}

ErrorCode DrmInstance::Init()
{
    if (m_fd != -1) {
        return EC_SUCCESS;
    }
    m_fd = KmdOpen(DRM_CARD_NODE, O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        // IsAvaliable and the destructor compare with -1 alone, so other negative results are
        // brought to that value.
        m_fd = -1;
        return EC_FAILURE;
    }
    m_resources = KmsGetResources(m_fd, m_allocator);
    // The node stays open on this path; InitWsi deletes the instance, and the destructor closes
    // it.
    if (m_resources == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return InitConnector() == EC_SUCCESS ? EC_SUCCESS : EC_FAILURE;
}

ErrorCode DrmInstance::InitConnector()
{
    // A card without connectors is no error: the instance then has zero displays.
    if (m_resources->count_connectors <= 0) {
        return EC_SUCCESS;
    }
    // Sized for the case that all connectors are valid, so the array needn't grow and move its
    // elements later.
    m_displays = m_allocator.NewArray<DrmDisplay>(static_cast<uint64_t>(m_resources->count_connectors), m_allocator);
    if (m_displays == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (int i = 0; i < m_resources->count_connectors; ++i) {
        drmModeConnector* connector = KmsGetConnector(m_fd, m_resources->connectors[i], m_allocator);
        if (JudgeConnectorValid(connector)) {
            // Displays are packed at the front: if connectors 0 and 2 of three are valid, they
            // become displays 0 and 1, so a display index isn't a connector index.
            m_displays[m_displayCount].FillDisplayInfo(connector);
            ++m_displayCount;
            m_crtcId = FindCompatibleCrtc(m_fd, m_resources, connector);
        }
        // Runs for rejected connectors too, as KmsFreeConnector accepts null.
        KmsFreeConnector(connector, m_allocator);
    }
    return EC_SUCCESS;
}

// Goes through the connector's encoders in order and takes the first CRTC that one of them can
// work with. Bit j of possible_crtcs stands for crtcs[j]: with a mask of 0x6, bit 0 is clear and
// bit 1 is set, so crtcs[1] is returned.
uint32_t DrmInstance::FindCompatibleCrtc(int fd, drmModeRes* resources, drmModeConnector* connector)
{
    for (int e = 0; e < connector->count_encoders; ++e) {
        drmModeEncoder* encoder = KmsGetEncoder(fd, connector->encoders[e], m_allocator);
        if (encoder == nullptr) {
            return DRM_NO_CRTC;
        }
        // The mask has 32 bits, and shifting a 32-bit value by 32 is undefined.
        for (int j = 0; j < resources->count_crtcs && j < 32; ++j) {
            if ((encoder->possible_crtcs & (1u << j)) != 0) {
                KmsFreeEncoder(encoder, m_allocator);
                return resources->crtcs[j];
            }
        }
        KmsFreeEncoder(encoder, m_allocator);
    }
    return DRM_NO_CRTC;
}

ErrorCode DrmInstance::GetDisplayProperties(uint32_t* count, VkDisplayPropertiesKHR* properties)
{
    const auto fill = [this](VkDisplayPropertiesKHR& out, uint32_t i) {
        DrmDisplay& display = m_displays[i];
        out.display = reinterpret_cast<VkDisplayKHR>(&display);
        out.displayName = DRM_DISPLAY_NAME;
        display.GetPhyExtension(out.physicalDimensions);
        display.GetPreferredResolution(out.physicalResolution);
        out.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        out.planeReorderPossible = VK_FALSE;
        out.persistentContent = VK_FALSE;
        return VK_SUCCESS;
    };
    return Enumerated(Core::EnumerateOut(*count, properties, m_displayCount, fill));
}

ErrorCode DrmInstance::GetDisplayPlaneProperties(uint32_t* count, VkDisplayPlanePropertiesKHR* properties)
{
    // One plane per display, each on its own display.
    const auto fill = [this](VkDisplayPlanePropertiesKHR& out, uint32_t i) {
        out.currentDisplay = reinterpret_cast<VkDisplayKHR>(&m_displays[i]);
        out.currentStackIndex = 0;
        return VK_SUCCESS;
    };
    return Enumerated(Core::EnumerateOut(*count, properties, m_displayCount, fill));
}

ErrorCode DrmInstance::GetDisplayPlaneSupportedDisplays(uint32_t* count, VkDisplayKHR* displays)
{
    return Enumerated(Core::EnumerateOut(*count, displays, m_displayCount, [this](VkDisplayKHR& out, uint32_t i) {
        // The same address as GetDisplayProperties gives, so handles from both queries compare
        // equal.
        out = reinterpret_cast<VkDisplayKHR>(&m_displays[i]);
        return VK_SUCCESS;
    }));
}

// The mode must not be null, since SupportDisplayMode reads it. A mode that matches none of the
// displays is refused, and the capabilities are then left unwritten.
ErrorCode DrmInstance::GetDisplayPlaneCapabilities(DrmDisplayMode* mode, VkDisplayPlaneCapabilitiesKHR* capabilities)
{
    bool found = false;
    for (uint32_t i = 0; i < m_displayCount && !found; ++i) {
        found = m_displays[i].SupportDisplayMode(mode);
    }
    if (!found) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const VkExtent2D extent = {mode->GetHorizontalSize(), mode->GetVerticalSize()};
    capabilities->supportedAlpha = VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR;
    capabilities->minSrcPosition = {0, 0};
    capabilities->maxSrcPosition = {0, 0};
    capabilities->minSrcExtent = {0, 0};
    capabilities->maxSrcExtent = extent;
    capabilities->minDstPosition = {0, 0};
    capabilities->maxDstPosition = {0, 0};
    // With equal smallest and largest extents and positions of zero, the destination is fixed: a
    // 1920x1080 mode allows only the full 1920x1080 area at 0,0.
    capabilities->minDstExtent = extent;
    capabilities->maxDstExtent = extent;
    return EC_SUCCESS;
}

// ---- instance set-up -----------------------------------------------------------

void InitWsi(void*& out, Core::HostMemAllocator& allocator)
{
    // The caller's pointer is written only on success, so it must be null beforehand for a failure
    // to be seen.
    auto* instance = allocator.NewObject<DrmInstance>(allocator);
    if (instance == nullptr) {
        return;
    }
    if (instance->Init() != EC_SUCCESS) {
        // A machine without a usable card has no direct display; the
        // instance is made all the same.
        allocator.DeleteObject(instance);
        return;
    }
    out = instance;
}

void DestroyWsi(void*& instance, Core::HostMemAllocator& allocator)
{
    if (instance != nullptr) {
        // The void pointer carries no type, so it must be the one InitWsi stored; the cast lets
        // the right destructor close the node.
        allocator.DeleteObject(static_cast<DrmInstance*>(instance));
    }
    instance = nullptr;
}

}  // namespace Wsi
