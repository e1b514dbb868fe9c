// The service's message table: its event categories and messages, and the
// event ids the service writes.
#pragma once

#include <cstdint>

namespace tarnwell {

inline constexpr uint32_t MSG_CATEGORY_STATUS = 0x20000001;
inline constexpr uint32_t MSG_CATEGORY_GENERIC = 0x20000002;
inline constexpr uint32_t MSG_CATEGORY_PATH = 0x20000003;

inline constexpr uint32_t MSG_SERVICE_STARTED = 0x20000064;
inline constexpr uint32_t MSG_SERVICE_START_FAILED = 0x20000065;
inline constexpr uint32_t MSG_SERVICE_STOPPED = 0x20000066;
inline constexpr uint32_t MSG_SERVICE_STOPPING = 0x20000067;
inline constexpr uint32_t MSG_ENUM_VDISKS_FAILED = 0x2000006B;
inline constexpr uint32_t MSG_LUN_NOT_FOUND = 0x2000006C;
inline constexpr uint32_t MSG_ENUM_PATHS_FAILED = 0x2000006D;
inline constexpr uint32_t MSG_DSM_VERSION_FAILED = 0x2000006E;
inline constexpr uint32_t MSG_FCP_ADAPTER_FAILED = 0xE0040208;

// Event categories as ReportEventW takes them.
inline constexpr uint16_t kCategoryStatus = 1;
inline constexpr uint16_t kCategoryGeneric = 2;
inline constexpr uint16_t kCategoryPath = 3;

// The text of a message (UTF-8, insertion marks kept, ending "\r\n"), or
// null for an id the table does not hold.
const char* ServiceMessageText(uint32_t id);

// The name the service's events carry (the module's display name).
inline constexpr const char16_t* kEventSourceName = u"Data Kaldo(R) DSM Management Service";

}  // namespace tarnwell
