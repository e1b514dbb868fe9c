// Program side of the QLogic management library.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "internal.h"
#include "nt/hex.h"
#include "win32/qlsdm.h"

using win32::detail::CallHost;
using win32::detail::CopyField;
using win32::detail::Json;

namespace {

// Runs a call that answers {"status": ...}; SDM_STATUS_DEVICE_BUSY when
// the host cannot be asked.
SD_UINT32 StatusCall(const std::string& name, const Json& args, Json* r) {
    // CallHost changes the thread's last error when it fails. This library reports through its
    // status, so the caller's value is put back.
    DWORD saved = GetLastError();
    if (!CallHost(name, args, r)) {
        SetLastError(saved);
        return SDM_STATUS_DEVICE_BUSY;
    }
    // An answer without a status counts as busy too, so a malformed reply is not taken for
    // success.
    return r->value("status", static_cast<SD_UINT32>(SDM_STATUS_DEVICE_BUSY));
}

// Clears all n bytes first, so missing or unreadable data gives zeros and short data a zero tail;
// longer data is cut to n. The contains test must come first, because operator[] on a const Json
// needs the key to exist.
void Bytes(const Json& r, const char* key, UCHAR* out, size_t n) {
    std::vector<uint8_t> bytes;
    std::memset(out, 0, n);
    if (r.contains(key) && nt::FromHex(r[key].get<std::string>(), &bytes))
        std::memcpy(out, bytes.data(), std::min(n, bytes.size()));
}

// On any failure past the null check the caller's handle becomes 0, so no stale value is left in
// it. The handle is the host's own number; nothing is recorded on this side.
SD_UINT32 SdOpenDevice(SD_UINT32 instance, SD_UINT32* handle) {
    if (!handle) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.OpenDevice", {{"instance", instance}}, &r);
    *handle = s == SDM_STATUS_OK ? r.value("handle", 0u) : 0;
    return s;
}

SD_UINT32 SdCloseDevice(SD_UINT32 handle) {
    Json r;
    return StatusCall("qlsdm.CloseDevice", {{"handle", handle}}, &r);
}

// The property getters share one scheme: kind selects the record in the host's answer, a failing
// status returns before p is touched, and on success p is cleared first, so fields the host leaves
// out read as zero or empty text.
SD_UINT32 SdGetChip(SD_UINT32 handle, SD_CHIP_PROPERTY* p) {
    if (!p) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.GetProperty", {{"handle", handle}, {"kind", "chip"}}, &r);
    if (s != SDM_STATUS_OK) return s;
    std::memset(p, 0, sizeof *p);
    p->VendorId = 0x1077;
    p->DeviceId = r.value("chipModel", static_cast<USHORT>(0));
    CopyField(p->SerialNumber, sizeof p->SerialNumber, r.value("serial", std::string()));
    p->ChipModel = r.value("chipModel", static_cast<USHORT>(0));
    p->NumberOfPorts = r.value("numberOfPorts", 0u);
    CopyField(p->Model, sizeof p->Model, r.value("model", std::string()));
    CopyField(p->FirmwareVersion, sizeof p->FirmwareVersion, r.value("firmwareVersion", std::string()));
    p->NvramSize = r.value("nvramSize", 0u);
    return s;
}

// CopyField cuts each text to its field and terminates it, so a long driver name or version is
// shortened rather than refused.
SD_UINT32 SdGetDriver(SD_UINT32 handle, SD_DRIVER_PROPERTY* p) {
    if (!p) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.GetProperty", {{"handle", handle}, {"kind", "driver"}}, &r);
    if (s != SDM_STATUS_OK) return s;
    std::memset(p, 0, sizeof *p);
    CopyField(p->DriverName, sizeof p->DriverName, r.value("driverName", std::string()));
    CopyField(p->DriverVersion, sizeof p->DriverVersion, r.value("driverVersion", std::string()));
    return s;
}

// The node name travels as hex text and is stored as eight raw bytes in the order they are
// written; if it is missing, they are all zero.
SD_UINT32 SdGetNode(SD_UINT32 handle, SD_NODE_PROPERTY* p) {
    if (!p) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.GetProperty", {{"handle", handle}, {"kind", "node"}}, &r);
    if (s != SDM_STATUS_OK) return s;
    std::memset(p, 0, sizeof *p);
    Bytes(r, "nodeWwn", p->NodeWWN, 8);
    CopyField(p->SymbolicName, sizeof p->SymbolicName, r.value("symbolicName", std::string()));
    p->NumberOfPorts = r.value("numberOfPorts", 0u);
    return s;
}

// The port number goes to the host unchecked on this side; a bad one shows up only as the status
// the host returns.
SD_UINT32 SdGetPort(SD_UINT32 handle, SD_UINT32 port, SD_PORT_PROPERTY* p) {
    if (!p) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.GetProperty", {{"handle", handle}, {"kind", "port"}, {"port", port}}, &r);
    if (s != SDM_STATUS_OK) return s;
    std::memset(p, 0, sizeof *p);
    Bytes(r, "portWwn", p->PortWWN, 8);
    uint32_t fcId = r.value("fcId", 0u);
    // The 24-bit address is stored with its highest byte first, whatever the machine's byte order:
    // 0x010203 becomes 01 02 03. Bits above the 24th are dropped.
    p->PortId[0] = static_cast<UCHAR>(fcId >> 16);
    p->PortId[1] = static_cast<UCHAR>(fcId >> 8);
    p->PortId[2] = static_cast<UCHAR>(fcId);
    p->PortType = 1;
    p->PortState = r.value("portState", 0u);
    p->LinkSpeed = r.value("linkSpeed", 0u);
    CopyField(p->OSDeviceName, sizeof p->OSDeviceName, r.value("osDeviceName", std::string()));
    return s;
}

// The host is told the size, but the answer is still fitted to the buffer: missing bytes become
// zero and extra ones are cut. When the status is not OK the buffer keeps its old contents.
SD_UINT32 SdGetNVRam(SD_UINT32 handle, SD_UINT32 region, SD_UINT32 type, UCHAR* buffer, SD_UINT32 size) {
    if (!buffer || !size) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    SD_UINT32 s = StatusCall("qlsdm.GetNVRam", {{"handle", handle}, {"region", region}, {"type", type}, {"size", size}}, &r);
    if (s != SDM_STATUS_OK) return s;
    Bytes(r, "data", buffer, size);
    return s;
}

// Sends the whole buffer as hex text, so size must not exceed what the caller really holds. The
// buffer is only read.
SD_UINT32 SdUpdateNVRam(SD_UINT32 handle, SD_UINT32 region, SD_UINT32 type, UCHAR* buffer, SD_UINT32 size) {
    if (!buffer || !size) return SDM_STATUS_INVALID_PARAMETER;
    Json r;
    return StatusCall("qlsdm.UpdateNVRam",
                      {{"handle", handle},
                       {"region", region},
                       {"type", type},
                       {"data", nt::ToHex({buffer, size})}},
                      &r);
}

// Where the variable lies in the handle's images: false when unknown.
bool VariableLocation(SD_UINT32 handle, SD_UINT32 variable, size_t* offset, size_t* width) {
    Json r;
    // A host that cannot be reached gives the busy status, so it ends here just like an unknown
    // variable.
    if (StatusCall("qlsdm.VariableLocation", {{"handle", handle}, {"variable", variable}}, &r) != SDM_STATUS_OK)
        return false;
    *offset = r.value("offset", static_cast<size_t>(0));
    *width = r.value("width", static_cast<size_t>(0));
    // A missing width defaults to 0 and is refused here. The upper bound of 4 keeps the value
    // within 32 bits and the shifts in the callers below 32.
    return *width >= 1 && *width <= 4;
}

// Reads the variable from the caller's image, lowest byte first: bytes 34 12 with width 2 give
// 0x1234. Only the location comes from the host. A failure also returns 0, which cannot be told
// from a stored 0.
SD_UINT32 SdGetVariableValue(SD_UINT32 handle, UCHAR* image, SD_UINT32 variable) {
    size_t offset, width;
    if (!image || !VariableLocation(handle, variable, &offset, &width)) return 0;
    SD_UINT32 v = 0;
    // The cast comes before the shift because a UCHAR would be promoted to a signed int, and a
    // high fourth byte would shift into its sign bit.
    for (size_t i = 0; i < width; ++i) v |= static_cast<SD_UINT32>(image[offset + i]) << (8 * i);
    return v;
}

// Changes only the caller's image, in the byte order SdGetVariableValue reads; the device is not
// written until the image is passed to SdUpdateNVRam.
SD_UINT32 SdSetVariableValue(SD_UINT32 handle, UCHAR* image, SD_UINT32 variable, SD_UINT32 value) {
    size_t offset, width;
    if (!image || !VariableLocation(handle, variable, &offset, &width)) return SDM_STATUS_INVALID_PARAMETER;
    // Refuses a value that does not fit, before any byte is changed: 0x1FF with width 1 leaves 1
    // after the shift by 8. The width test comes first because shifting a 32-bit value by 32 is
    // undefined.
    if (width < 4 && value >> (8 * width)) return SDM_STATUS_INVALID_PARAMETER;
    for (size_t i = 0; i < width; ++i) image[offset + i] = static_cast<UCHAR>(value >> (8 * i));
    return SDM_STATUS_OK;
}

// Owns the text behind the pointer SdGetErrorString returns. That pointer holds until the same
// thread asks for another text or ends; other threads do not disturb it.
thread_local std::string t_errorText;

const char* SdGetErrorString(SD_UINT32 status) {
    Json r;
    DWORD saved = GetLastError();
    if (CallHost("qlsdm.GetErrorString", {{"status", status}}, &r)) {
        t_errorText = r.value("text", std::string());
    } else {
        // Without the host the text is built from the number, so status 0x1A reads "Error
        // 0x0000001A". As in StatusCall, the caller's last error is restored.
        SetLastError(saved);
        char buf[48];
        std::snprintf(buf, sizeof buf, "Error 0x%08X", status);
        t_errorText = buf;
    }
    return t_errorText.c_str();
}

// Gives functions of different signatures the one pointer type the table holds. The cast accepts
// any function pointer, so the signatures are checked separately below.
template <typename F>
FARPROC Proc(F f) {
    return reinterpret_cast<FARPROC>(f);
}

// Each function must match its type in the header exactly, since a caller casts the FARPROC back
// to that type and a mismatch would otherwise show only at run time.
static_assert(std::is_same_v<decltype(&SdOpenDevice), SDOpenDeviceFunc>);
static_assert(std::is_same_v<decltype(&SdCloseDevice), SDCloseDeviceFunc>);
static_assert(std::is_same_v<decltype(&SdGetChip), SDGetHbaDeviceChipPropertyFunc>);
static_assert(std::is_same_v<decltype(&SdGetDriver), SDGetHbaDeviceDriverPropertyFunc>);
static_assert(std::is_same_v<decltype(&SdGetNode), SDGetHbaDeviceNodePropertyFunc>);
static_assert(std::is_same_v<decltype(&SdGetPort), SDGetHbaDevicePortPropertyFunc>);
static_assert(std::is_same_v<decltype(&SdGetNVRam), SDGetNVRamFunc>);
static_assert(std::is_same_v<decltype(&SdUpdateNVRam), SDUpdateNVRamFunc>);
static_assert(std::is_same_v<decltype(&SdGetVariableValue), SDGetVariableValueFunc>);
static_assert(std::is_same_v<decltype(&SdSetVariableValue), SDSetVariableValueFunc>);
static_assert(std::is_same_v<decltype(&SdGetErrorString), SDGetErrorStringFunc>);

// Pairs the names callers look up with the functions above. The compiler does not check that a
// name and its function belong together, so a new entry needs care here as well as an assertion
// above.
const win32::detail::Export kExports[] = {
    {"SDOpenDevice", Proc(&SdOpenDevice)},
    {"SDCloseDevice", Proc(&SdCloseDevice)},
    {"SDGetHbaDeviceChipProperty", Proc(&SdGetChip)},
    {"SDGetHbaDeviceDriverProperty", Proc(&SdGetDriver)},
    {"SDGetHbaDeviceNodeProperty", Proc(&SdGetNode)},
    {"SDGetHbaDevicePortProperty", Proc(&SdGetPort)},
    {"SDGetNVRam", Proc(&SdGetNVRam)},
    {"SDUpdateNVRam", Proc(&SdUpdateNVRam)},
    {"SDGetVariableValue", Proc(&SdGetVariableValue)},
    {"SDSetVariableValue", Proc(&SdSetVariableValue)},
    {"SDGetErrorString", Proc(&SdGetErrorString)},
};

}  // namespace

namespace win32::detail {
// The span refers to the table itself, which lives as long as the program, so callers may keep it.
std::span<const Export> QlsdmExports() { return kExports; }
}  // namespace win32::detail
