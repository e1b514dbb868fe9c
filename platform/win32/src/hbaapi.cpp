// Program side of the HBA API library: each entry point asks the host and
// fills the caller's records.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "nt/hex.h"
#include "win32/hbaapi.h"

using win32::detail::CallHost;
using win32::detail::CopyField;
using win32::detail::Json;

namespace {

// The name is zeroed first, so a value that is missing, is not a string, does not parse or does
// not decode to exactly eight bytes leaves an all-zero WWN, never a partly filled one.
void WwnFromHex(const Json& j, HBA_WWN* wwn) {
    std::memset(wwn->wwn, 0, 8);
    std::vector<uint8_t> bytes;
    if (j.is_string() && nt::FromHex(j.get<std::string>(), &bytes) && bytes.size() == 8)
        std::memcpy(wwn->wwn, bytes.data(), 8);
}

std::string Str(const Json& j, const char* key) { return j.value(key, std::string()); }

// Runs a call that answers {"status": ...}; HBA_STATUS_ERROR when the host
// cannot be asked.
HBA_STATUS StatusCall(const std::string& name, const Json& args, Json* r) {
    // A failed CallHost may change the thread's last error, while callers of this API are told of
    // failure by status. The old value is put back on that path only.
    DWORD saved = GetLastError();
    if (!CallHost(name, args, r)) {
        SetLastError(saved);
        return HBA_STATUS_ERROR;
    }
    // An answer without a status counts as a failure. The cast makes the default an HBA_STATUS,
    // which also fixes the type that value() returns.
    return r->value("status", static_cast<HBA_STATUS>(HBA_STATUS_ERROR));
}

HBA_UINT32 HbaGetVersion() { return HBA_VERSION; }

HBA_STATUS HbaLoadLibrary() {
    Json r;
    return StatusCall("hba.LoadLibrary", Json::object(), &r);
}

// Loading keeps no state on this side, so there is nothing to release and the host is not asked.
HBA_STATUS HbaFreeLibrary() { return HBA_STATUS_OK; }

// Zero stands for a failed call as well as for no adapters; the caller cannot tell them apart
// here.
HBA_UINT32 HbaGetNumberOfAdapters() {
    Json r;
    if (StatusCall("hba.GetNumberOfAdapters", Json::object(), &r) != HBA_STATUS_OK) return 0;
    return r.value("count", 0u);
}

// The signature carries no buffer length, so the caller must supply 256 bytes. The buffer is
// written only when the status is HBA_STATUS_OK.
HBA_STATUS HbaGetAdapterName(HBA_UINT32 adapterIndex, char* adapterName) {
    if (!adapterName) return HBA_STATUS_ERROR_ARG;
    Json r;
    HBA_STATUS s = StatusCall("hba.GetAdapterName", {{"index", adapterIndex}}, &r);
    if (s == HBA_STATUS_OK) CopyField(adapterName, 256, Str(r, "name"));
    return s;
}

// Opens as a device file does: the thread's last error is 0 after a good
// open and ERROR_FILE_NOT_FOUND after a failed one.
HBA_HANDLE HbaOpenAdapter(char* adapterName) {
    if (!adapterName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Json r;
    // strnlen stops at 256 bytes, so a name that fills its buffer without a terminator is not read
    // past the end. The handle is looked at only after a good status, and a zero handle counts as
    // a failed open because zero is what callers get on failure.
    if (StatusCall("hba.OpenAdapter", {{"name", std::string(adapterName, strnlen(adapterName, 256))}}, &r) !=
            HBA_STATUS_OK ||
        r.value("handle", 0u) == 0) {
        // This must follow StatusCall, which may itself put back the earlier last error.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    SetLastError(0);
    return r.value("handle", 0u);
}

// There is no way to return a status, so a failed close goes unreported.
void HbaCloseAdapter(HBA_HANDLE handle) {
    Json r;
    StatusCall("hba.CloseAdapter", {{"handle", handle}}, &r);
}

HBA_STATUS HbaGetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* a) {
    if (!a) return HBA_STATUS_ERROR_ARG;
    Json r;
    HBA_STATUS s = StatusCall("hba.GetAdapterAttributes", {{"handle", handle}}, &r);
    if (s != HBA_STATUS_OK) return s;
    // Clearing waits for a good status, so a failed call leaves the caller's record as it was.
    // After it, whatever the answer lacks reads as zero or an empty string.
    std::memset(a, 0, sizeof *a);
    CopyField(a->Manufacturer, sizeof a->Manufacturer, Str(r, "manufacturer"));
    CopyField(a->SerialNumber, sizeof a->SerialNumber, Str(r, "serial"));
    CopyField(a->Model, sizeof a->Model, Str(r, "model"));
    CopyField(a->ModelDescription, sizeof a->ModelDescription, Str(r, "modelDescription"));
    // The default is a JSON null, which WwnFromHex turns into an all-zero name.
    WwnFromHex(r.value("nodeWwn", Json()), &a->NodeWWN);
    CopyField(a->NodeSymbolicName, sizeof a->NodeSymbolicName, Str(r, "nodeSymbolicName"));
    CopyField(a->HardwareVersion, sizeof a->HardwareVersion, Str(r, "hardwareVersion"));
    CopyField(a->DriverVersion, sizeof a->DriverVersion, Str(r, "driverVersion"));
    CopyField(a->OptionROMVersion, sizeof a->OptionROMVersion, Str(r, "optionRomVersion"));
    CopyField(a->FirmwareVersion, sizeof a->FirmwareVersion, Str(r, "firmwareVersion"));
    a->VendorSpecificID = r.value("vendorSpecificId", 0u);
    a->NumberOfPorts = r.value("numberOfPorts", 0u);
    CopyField(a->DriverName, sizeof a->DriverName, Str(r, "driverName"));
    return HBA_STATUS_OK;
}

// Shared by the lookups by index and by WWN, which call it only after HBA_STATUS_OK. Service
// class, FC-4 types and frame size are fixed here; the other values come from the answer.
void FillPort(const Json& r, HBA_PORTATTRIBUTES* p) {
    std::memset(p, 0, sizeof *p);
    WwnFromHex(r.value("nodeWwn", Json()), &p->NodeWWN);
    WwnFromHex(r.value("portWwn", Json()), &p->PortWWN);
    p->PortFcId = r.value("fcId", 0u);
    p->PortType = r.value("portType", 0u);
    p->PortState = r.value("portState", 0u);
    // The field is a bit mask with one bit per class: 1 << 3 = 8.
    p->PortSupportedClassofService = 8;  // class 3
    // The FC-4 map has one bit per type code, in 32-bit words with the most significant byte
    // first. FCP is type 8, so it is bit 8 of word 0, which is bit 0 of byte 2.
    p->PortSupportedFc4Types.bits[2] = 1;  // FCP
    p->PortActiveFc4Types.bits[2] = 1;
    CopyField(p->PortSymbolicName, sizeof p->PortSymbolicName, Str(r, "symbolicName"));
    CopyField(p->OSDeviceName, sizeof p->OSDeviceName, Str(r, "osDeviceName"));
    p->PortSupportedSpeed = r.value("supportedSpeed", 0u);
    p->PortSpeed = r.value("speed", 0u);
    p->PortMaxFrameSize = 2048;
    WwnFromHex(r.value("fabricName", Json()), &p->FabricName);
    p->NumberofDiscoveredPorts = r.value("discoveredPorts", 0u);
}

HBA_STATUS HbaGetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex, HBA_PORTATTRIBUTES* p) {
    if (!p) return HBA_STATUS_ERROR_ARG;
    Json r;
    HBA_STATUS s = StatusCall("hba.GetAdapterPortAttributes", {{"handle", handle}, {"port", portIndex}}, &r);
    if (s == HBA_STATUS_OK) FillPort(r, p);
    return s;
}

HBA_STATUS HbaGetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN portWWN, HBA_PORTATTRIBUTES* p) {
    if (!p) return HBA_STATUS_ERROR_ARG;
    Json r;
    // The WWN travels as the hex of its eight bytes in memory order, the same form that WwnFromHex
    // reads back.
    HBA_STATUS s = StatusCall("hba.GetPortAttributesByWWN",
                              {{"handle", handle}, {"wwn", nt::ToHex({portWWN.wwn, 8})}}, &r);
    if (s == HBA_STATUS_OK) FillPort(r, p);
    return s;
}

void HbaRefreshInformation(HBA_HANDLE handle) {
    Json r;
    StatusCall("hba.RefreshInformation", {{"handle", handle}}, &r);
}

HBA_STATUS HbaGetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
    if (!mapping) return HBA_STATUS_ERROR_ARG;
    // NumberOfEntries works both ways: on entry it is how many records the caller has space for,
    // on return it is the host's count. It has to be read before it is overwritten below.
    HBA_UINT32 room = mapping->NumberOfEntries;
    Json r;
    HBA_STATUS s = StatusCall("hba.GetFcpTargetMapping", {{"handle", handle}, {"room", room}}, &r);
    // HBA_STATUS_ERROR_MORE_DATA goes on: the entries that fit are still filled in, and the status
    // is returned with them.
    if (s != HBA_STATUS_OK && s != HBA_STATUS_ERROR_MORE_DATA) return s;
    // The entries come column by column; WWNs as 64-bit numbers, most
    // significant byte first.
    const Json& names = r.at("osDeviceName");
    // The columns are references into r, so r must stay alive and unchanged until the loop is
    // done.
    const Json& bus = r.at("bus");
    const Json& target = r.at("target");
    const Json& lun = r.at("lun");
    const Json& fcId = r.at("fcId");
    const Json& nodeWwn = r.at("nodeWwn");
    const Json& portWwn = r.at("portWwn");
    const Json& fcpLun = r.at("fcpLun");
    auto wwn = [](const Json& v, HBA_WWN* out) {
        // The lowest byte goes to the last place first. 0x0102030405060708 puts 08 in wwn[7],
        // shifts right by eight bits, and ends with 01 in wwn[0].
        uint64_t n = v.get<uint64_t>();
        for (int b = 7; b >= 0; --b, n >>= 8) out->wwn[b] = static_cast<uint8_t>(n);
    };
    // The loop is bounded by the caller's space and by the shortest column, so no index runs past
    // either. With room for 4 and one column of 3 values, n is 3.
    HBA_UINT32 n = std::min<HBA_UINT32>(room, static_cast<HBA_UINT32>(names.size()));
    for (const Json* column : {&bus, &target, &lun, &fcId, &nodeWwn, &portWwn, &fcpLun})
        n = std::min<HBA_UINT32>(n, static_cast<HBA_UINT32>(column->size()));
    for (HBA_UINT32 i = 0; i < n; ++i) {
        HBA_FCPSCSIENTRY& out = mapping->entry[i];
        std::memset(&out, 0, sizeof out);
        CopyField(out.ScsiId.OSDeviceName, sizeof out.ScsiId.OSDeviceName, names[i].get<std::string>());
        out.ScsiId.ScsiBusNumber = bus[i].get<HBA_UINT32>();
        out.ScsiId.ScsiTargetNumber = target[i].get<HBA_UINT32>();
        out.ScsiId.ScsiOSLun = lun[i].get<HBA_UINT32>();
        out.FcpId.FcId = fcId[i].get<HBA_UINT32>();
        wwn(nodeWwn[i], &out.FcpId.NodeWWN);
        wwn(portWwn[i], &out.FcpId.PortWWN);
        out.FcpId.FcpLun = fcpLun[i].get<uint64_t>();
    }
    // This is the host's count, not n. With room for 4, full columns and a count of 9, four
    // entries are written and the caller reads 9.
    mapping->NumberOfEntries = r.value("count", 0u);
    return s;
}

// Refused without asking the host; the caller's buffers are not touched.
HBA_STATUS HbaSendScsiInquiry(HBA_HANDLE, HBA_WWN, HBA_UINT64, HBA_UINT8, HBA_UINT32, void*, HBA_UINT32, void*,
                              HBA_UINT32) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
}

// The cast drops the signature, so a caller must cast the pointer back to the function's exact
// type before calling it.
template <typename F>
FARPROC Proc(F f) {
    return reinterpret_cast<FARPROC>(f);
}

const win32::detail::Export kExports[] = {
    {"HBA_GetVersion", Proc(&HbaGetVersion)},
    {"HBA_LoadLibrary", Proc(&HbaLoadLibrary)},
    {"HBA_FreeLibrary", Proc(&HbaFreeLibrary)},
    {"HBA_GetNumberOfAdapters", Proc(&HbaGetNumberOfAdapters)},
    {"HBA_GetAdapterName", Proc(&HbaGetAdapterName)},
    {"HBA_OpenAdapter", Proc(&HbaOpenAdapter)},
    {"HBA_CloseAdapter", Proc(&HbaCloseAdapter)},
    {"HBA_GetAdapterAttributes", Proc(&HbaGetAdapterAttributes)},
    {"HBA_GetAdapterPortAttributes", Proc(&HbaGetAdapterPortAttributes)},
    {"HBA_GetPortAttributesByWWN", Proc(&HbaGetPortAttributesByWWN)},
    {"HBA_RefreshInformation", Proc(&HbaRefreshInformation)},
    {"HBA_GetFcpTargetMapping", Proc(&HbaGetFcpTargetMapping)},
    {"HBA_SendScsiInquiry", Proc(&HbaSendScsiInquiry)},
};

// The types the header promises.
static_assert(std::is_same_v<decltype(&HbaGetAdapterName), HBA_GetAdapterNameFunc>);
// Because Proc erases types, a signature that drifted from the header would still compile in the
// table. These checks stop the build instead.
static_assert(std::is_same_v<decltype(&HbaOpenAdapter), HBA_OpenAdapterFunc>);
static_assert(std::is_same_v<decltype(&HbaGetFcpTargetMapping), HBA_GetFcpTargetMappingFunc>);
static_assert(std::is_same_v<decltype(&HbaSendScsiInquiry), HBA_SendScsiInquiryFunc>);

}  // namespace

namespace win32::detail {
// The span points at a static array, so it stays valid for as long as the module is loaded.
std::span<const Export> HbaApiExports() { return kExports; }
}  // namespace win32::detail
