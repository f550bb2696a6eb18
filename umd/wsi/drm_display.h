// The direct-display instance: the DRM card node a Vulkan instance opens
// once, its usable connectors as displays (VkDisplayKHR) with their modes
// (VkDisplayModeKHR), and the CRTC that all its presentation uses.  Read
// once when the instance is created; the display commands only read it.
#ifndef UMD_WSI_DRM_DISPLAY_H
#define UMD_WSI_DRM_DISPLAY_H

#include <cstdint>

#include <vulkan/vulkan_core.h>
#include <xf86drmMode.h>

#include "umd/mmngr/error_code.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Wsi {

constexpr const char* DRM_CARD_NODE = "/dev/dri/card0";
// Stands for the lack of a CRTC, both before set-up and when FindCompatibleCrtc finds none.
constexpr uint32_t DRM_NO_CRTC = 0xFFFFFFFFu;
// The mode type that names a display's preferred resolution, compared as
// a whole: a mode of type 0x48 (driver and preferred) does not match.
constexpr uint32_t DRM_PREFERRED_MODE_TYPE = 8;
constexpr uint32_t MILLIHERTZ_PER_HERTZ = 1000;
constexpr const char* DRM_DISPLAY_NAME = "QX DRM display";

// One mode of a connector. InitDisplayMode makes arrays of it as zeroed raw memory and fills them
// through the setters with no constructor run, so it must stay a plain type: a virtual method or
// an owning member would break that.
class DrmDisplayMode {
public:
    uint32_t GetModeType() const { return m_modeType; }
    void SetModeType(uint32_t type) { m_modeType = type; }
    uint32_t GetHorizontalSize() const { return m_horizontal; }
    uint32_t GetVerticalSize() const { return m_vertical; }
    // Takes 16-bit sizes, as DRM's mode record holds them, and widens them to the 32 bits of a
    // VkExtent2D.
    void SetResolution(uint16_t horizontal, uint16_t vertical)
    {
        m_horizontal = horizontal;
        m_vertical = vertical;
    }
    void GetResolution(VkExtent2D& extent) const { extent = {m_horizontal, m_vertical}; }
    // In hertz, as DRM gives it; Vulkan speaks of millihertz.
    uint32_t GetRefreshRate() const { return m_refreshRate; }
    void SetRefreshRate(uint32_t hertz) { m_refreshRate = hertz; }
    // A rate of 60 gives 60000. The 32-bit product holds rates up to 4294967 hertz.
    uint32_t GetRefreshRateMilliHertz() const { return m_refreshRate * MILLIHERTZ_PER_HERTZ; }
    uint32_t GetConnectorId() const { return m_connectorId; }
    void SetConnectorId(uint32_t id) { m_connectorId = id; }
    drmModeModeInfo GetDrmMode() const { return m_drmMode; }
    void SetDrmMode(const drmModeModeInfo& mode) { m_drmMode = mode; }
    // Refresh rate in millihertz, as a VkDisplayModeParametersKHR holds it.
    bool IsCompatible(uint32_t vertical, uint32_t horizontal, uint32_t refreshMilliHertz) const
    {
        return vertical == m_vertical && horizontal == m_horizontal &&
               refreshMilliHertz == GetRefreshRateMilliHertz();
    }

private:
    // These have no default values, so a mode made other than from zeroed memory is indeterminate
    // until the setters have run.
    uint32_t m_modeType;
    uint32_t m_horizontal;
    uint32_t m_vertical;
    uint32_t m_refreshRate;
    uint32_t m_connectorId;
    drmModeModeInfo m_drmMode;
};

// A connector's data, kept after the connector record is freed. It owns m_modes, and m_modeCount
// is nonzero only when m_modes points to that many filled elements.
class DrmDisplay {
public:
    explicit DrmDisplay(const Core::HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~DrmDisplay();
    // A copy would free m_modes a second time, and its address would differ from the handle
    // already given out.
    DrmDisplay(const DrmDisplay&) = delete;
    DrmDisplay& operator=(const DrmDisplay&) = delete;

    uint32_t GetDisplayModeNum() const { return m_modeCount; }
    uint32_t GetConnection() const { return m_connection; }
    // Null when no modes were read; the array still belongs to the display.
    const DrmDisplayMode* GetModes() const { return m_modes; }
    ErrorCode GetDisplayModeProperties(uint32_t* count, VkDisplayModePropertiesKHR* properties);
    ErrorCode GetDisplayModeProperties2(uint32_t* count, VkDisplayModeProperties2KHR* properties);
    ErrorCode CreateDisplayMode(const VkDisplayModeCreateInfoKHR* createInfo, VkDisplayModeKHR* mode);

    void FillDisplayInfo(drmModeConnector* connector);
    ErrorCode InitDisplayMode(drmModeConnector* connector);
    void GetPreferredResolution(VkExtent2D& extent) const;
    void GetPhyExtension(VkExtent2D& extent) const { extent = {m_physicalWidth, m_physicalHeight}; }
    bool SupportDisplayMode(const DrmDisplayMode* mode) const;

private:
    // Kept for the destructor, which must free m_modes through the allocator that made it.
    Core::HostMemAllocator m_allocator;
    uint32_t m_connection = DRM_MODE_UNKNOWNCONNECTION;
    uint32_t m_physicalHeight = 0;
    uint32_t m_physicalWidth = 0;
    uint32_t m_modeCount = 0;
    DrmDisplayMode* m_modes = nullptr;
};

// Owns the card node, the resource record and the displays. The constructor does no work that can
// fail; Init does it and reports the result, and the destructor copes with whatever part of it was
// done.
class DrmInstance {
public:
    explicit DrmInstance(const Core::HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~DrmInstance();
    // Two instances sharing m_fd and the arrays would each release them.
    DrmInstance(const DrmInstance&) = delete;
    DrmInstance& operator=(const DrmInstance&) = delete;

    ErrorCode Init();
    bool IsAvaliable() const { return m_fd != -1; }
    uint32_t GetDisplayNum() const { return m_displayCount; }
    int GetDrmFd() const { return m_fd; }
    uint32_t GetCrtcId() const { return m_crtcId; }
    uint32_t GetDisplayPropertyCount() const { return IsAvaliable() ? m_displayCount : 0; }
    // The bound is the number of displays, not the array's length, so unfilled elements at the end
    // are out of reach.
    DrmDisplay* GetDisplay(uint32_t index) const { return index < m_displayCount ? &m_displays[index] : nullptr; }

    ErrorCode GetDisplayProperties(uint32_t* count, VkDisplayPropertiesKHR* properties);
    ErrorCode GetDisplayPlaneProperties(uint32_t* count, VkDisplayPlanePropertiesKHR* properties);
    ErrorCode GetDisplayPlaneSupportedDisplays(uint32_t* count, VkDisplayKHR* displays);
    ErrorCode GetDisplayPlaneCapabilities(DrmDisplayMode* mode, VkDisplayPlaneCapabilitiesKHR* capabilities);

private:
    ErrorCode InitConnector();
    uint32_t FindCompatibleCrtc(int fd, drmModeRes* resources, drmModeConnector* connector);

    Core::HostMemAllocator m_allocator;
    // The value -1 means that no node is open.
    int m_fd = -1;
    // Needed until m_displays is destroyed, because its count_connectors is that array's length.
    drmModeRes* m_resources = nullptr;
    // Counts the filled elements at the front of m_displays, so it is at most count_connectors.
    uint32_t m_displayCount = 0;
    DrmDisplay* m_displays = nullptr;
    uint32_t m_crtcId = DRM_NO_CRTC;
};

bool JudgeConnectorValid(drmModeConnector* connector);

}  // namespace Wsi

#endif
