/*
 * Holds the service's own message texts in a fixed table and finds one by its id.
 */
#include "tarnwell/messages.h"

namespace tarnwell {

namespace {

struct Message {
    uint32_t id;
    const char* text;
};

// Inserts such as %1 and %n are stored as they are, and nothing here replaces them.
constexpr Message kMessages[] = {
    {MSG_CATEGORY_STATUS, "Service execution status\r\n"},
    {MSG_CATEGORY_GENERIC, "Generic event\r\n"},
    {MSG_CATEGORY_PATH, "Path Management Event\r\n"},
    {MSG_SERVICE_STARTED, "Data Kaldo(R) DSM Management Service (version %1) started.\r\n"},
    {MSG_SERVICE_START_FAILED, "Data Kaldo(R) DSM Management Service failed to start. %nError code : %1\r\n"},
    {MSG_SERVICE_STOPPED, "Data Kaldo(R) DSM Management Service stopped.\r\n"},
    {MSG_SERVICE_STOPPING, "Data Kaldo(R) DSM Management Service is stopping.\r\n"},
    {MSG_ENUM_VDISKS_FAILED, "Failed to enumerate virtual disks.\r\n"},
    {MSG_LUN_NOT_FOUND, "A LUN with matching Serial Number not found.\r\n"},
    {MSG_ENUM_PATHS_FAILED, "Failed to enumerate paths for  disks with Serial Number: %1.\r\n"},
    {MSG_DSM_VERSION_FAILED, "Failed to get version information for Data Kaldo(R) DSM Driver.\r\n"},
    {MSG_FCP_ADAPTER_FAILED, "Failed to obtain FCP adapter properties.\r\n"},
};

}  // namespace

const char* ServiceMessageText(uint32_t id) {
    // A plain scan in which the first matching id wins. The result points to a literal and is
    // never freed; null means the id is not the service's own, and GetErrorDescription then asks
    // the system.
    for (const Message& m : kMessages)
        if (m.id == id) return m.text;
    return nullptr;
}

}  // namespace tarnwell
