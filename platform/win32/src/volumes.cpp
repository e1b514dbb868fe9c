// Program side of the volume scan, the mount paths, the drive type and the
// two device controls; "kernel32.dll"'s exported entry point.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "nt/hex.h"
#include "win32/winioctl.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace win32::detail {

// Kernel objects opened by this process, shared with other sources through the internal header.
// The table is built at first use and lives until the program exits.
HandleTable<HANDLE, KernelObject>& Objects() {
    static HandleTable<HANDLE, KernelObject> table;
    return table;
}

}  // namespace win32::detail

namespace {

// A volume scan: the GUID paths the host listed when it began.
struct VolumeScan {
    // The list is a snapshot, so volumes that come or go during a scan do not shift the position
    // in next.
    std::vector<std::u16string> names;
    size_t next = 0;
};

win32::detail::HandleTable<HANDLE, VolumeScan>& Scans() {
    static win32::detail::HandleTable<HANDLE, VolumeScan> table;
    return table;
}

// The name is kept because DeviceIoControl sends it with each request: the host identifies the
// device by name, not by this process's handle.
struct Device : win32::detail::KernelObject {
    std::string name;
};

bool CopyName(const std::u16string& name, LPWSTR out, DWORD size) {
    // The size counts characters and must leave room for the NUL: a name of 49 characters needs a
    // size of at least 50. Nothing is written on failure.
    if (!out || name.size() + 1 > size) {
        SetLastError(out ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    out[name.size()] = 0;
    return true;
}

// Shared by the first and the later calls of a scan. ERROR_NO_MORE_FILES marks the normal end of
// the list.
BOOL NextVolume(VolumeScan& scan, LPWSTR volumeName, DWORD bufferLength) {
    if (scan.next >= scan.names.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (!CopyName(scan.names[scan.next], volumeName, bufferLength)) return FALSE;
    // The position moves only after a successful copy, so a caller whose buffer was too small can
    // retry and still get the same name.
    ++scan.next;
    return TRUE;
}

}  // namespace

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength) {
    Json r;
    if (!CallHost("win32.FindVolumes", Json::object(), &r)) return INVALID_HANDLE_VALUE;
    auto scan = std::make_unique<VolumeScan>();
    for (const auto& v : r.at("volumes")) scan->names.push_back(nt::Widen(v.get<std::string>()));
    // The scan enters the table only once the first name has been delivered. A failure here,
    // including an empty list, frees the scan and leaves no handle for the caller to close.
    if (!NextVolume(*scan, volumeName, bufferLength)) return INVALID_HANDLE_VALUE;
    return Scans().Add(std::move(scan));
}

BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength) {
    auto& table = Scans();
    // Held through NextVolume, because threads using the same handle share one position and could
    // otherwise receive the same name twice or skip one.
    std::lock_guard lock(table.mu);
    auto it = table.objects.find(findVolume);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return NextVolume(*it->second, volumeName, bufferLength);
}

BOOL FindVolumeClose(HANDLE findVolume) { return Scans().Close(findVolume); }

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      LPDWORD returnLength) {
    // A null buffer is accepted with a length of 0, which lets a caller ask for the size first.
    if (!volumeName || !returnLength || (bufferLength && !volumePathNames)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.GetVolumePathNames", {{"volume", nt::Narrow(volumeName)}}, &r)) return FALSE;
    std::u16string multi;
    for (const auto& p : r.at("paths")) {
        multi += nt::Widen(p.get<std::string>());
        multi.push_back(0);
    }
    // A second NUL ends the list. One path "C:\" makes 3 + 1 + 1 = 5 characters, and a volume
    // without paths makes 1. The length is stored before the size check, so a caller that gets
    // ERROR_MORE_DATA knows what to allocate.
    multi.push_back(0);
    *returnLength = static_cast<DWORD>(multi.size());
    if (multi.size() > bufferLength) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // Reached only when the whole list fits. As the list holds at least one character, a
    // zero-length buffer has already been turned away and the pointer is not null here.
    std::memcpy(volumePathNames, multi.data(), multi.size() * sizeof(WCHAR));
    return TRUE;
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    Json r;
    // Failure is reported through the returned type alone, so the last error is put back to what
    // the caller had before the host call could change it.
    DWORD saved = GetLastError();
    if (!rootPathName || !CallHost("win32.GetDriveType", {{"path", nt::Narrow(rootPathName)}}, &r)) {
        SetLastError(saved);
        return DRIVE_NO_ROOT_DIR;
    }
    return r.value("type", static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

namespace win32::detail {

bool IsDeviceName(LPCWSTR fileName) {
    return fileName && fileName[0] == u'\\' && fileName[1] == u'\\' && (fileName[2] == u'.' || fileName[2] == u'?') &&
           fileName[3] == u'\\';
}

HANDLE OpenDevice(LPCWSTR fileName) {
    auto device = std::make_unique<Device>();
    device->name = nt::Narrow(fileName);
    if (!CallHost("win32.OpenDevice", {{"device", device->name}}, nullptr)) return INVALID_HANDLE_VALUE;
    // Clears any earlier error, so a caller that reads the last error after a successful open
    // finds 0.
    SetLastError(0);
    return Objects().Add(std::move(device));
}

}  // namespace win32::detail

// The input buffer and the overlapped record are unnamed because they are not used: the host sees
// only the device name and the control code, and the call completes before it returns.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID, DWORD, LPVOID outBuffer, DWORD outBufferSize,
                     LPDWORD bytesReturned, LPOVERLAPPED) {
    Device* d = win32::detail::ObjectAs<Device>(device);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Cleared early so that the failures below do not leave an old count with the caller.
    if (bytesReturned) *bytesReturned = 0;
    if (outBufferSize && !outBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.DeviceIoControl", {{"device", d->name}, {"code", ioControlCode}}, &r)) return FALSE;
    std::vector<uint8_t> answer;
    nt::FromHex(r.at("data").get<std::string>(), &answer);
    // The header a partial answer keeps: the extent count, so that the
    // caller can size its buffer.
    size_t header = ioControlCode == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS ? sizeof(VOLUME_DISK_EXTENTS) : answer.size();
    // For codes other than the extents query the header is the whole answer, so a short buffer
    // gets nothing. For extents, take a 32-byte record and a 56-byte answer for two extents: a
    // 24-byte buffer is refused here, while a 32-byte one gets the first 32 bytes and
    // ERROR_MORE_DATA.
    if (outBufferSize < std::min(header, answer.size())) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    size_t n = std::min<size_t>(answer.size(), outBufferSize);
    // A control without output (a bus rescan) may pass no buffer at all.
    if (n) std::memcpy(outBuffer, answer.data(), n);
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(n);
    if (n < answer.size()) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

namespace win32::detail {

std::span<const Export> Kernel32Exports() {
    // Static because the returned span only points at the array, which must outlive the call.
    static const Export exports[] = {
        {"GetVolumePathNamesForVolumeNameW", reinterpret_cast<FARPROC>(&GetVolumePathNamesForVolumeNameW)},
    };
    return exports;
}

}  // namespace win32::detail
