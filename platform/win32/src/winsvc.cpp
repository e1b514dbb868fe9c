// Program side of the service control manager's calls: each one a channel
// call "scm.*" to the host's manager, which keeps the database and the
// handles; the program keeps a local record of each handle so that a
// handle it does not hold is refused before anything is sent.
#include "win32/winsvc.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

// What the program remembers behind an SC_HANDLE. The handle the caller holds is a local table
// key; only this id means anything to the host.
struct ScObject {
    uint64_t id = 0;  // the manager's handle
};

using ScTable = win32::detail::HandleTable<SC_HANDLE, ScObject>;

ScTable& Handles() {
    static ScTable table;
    return table;
}

// Sent with each request as the identity of the calling process.
DWORD Pid() { return static_cast<DWORD>(::getpid()); }

// The manager's id of a handle this process holds; 0 (with
// ERROR_INVALID_HANDLE) for any other.
uint64_t IdOf(SC_HANDLE h) {
    auto& t = Handles();
    // The id is copied out under the lock, which is released on return, so no table lock is held
    // during the channel call that follows. Callers treat 0 as failure, so a manager id of 0 would
    // be unusable.
    std::lock_guard lock(t.mu);
    auto it = t.objects.find(h);
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return it->second->id;
}

// Turns a reply that opened something into a local handle. It throws if "handle" is missing or has
// the wrong type, so it must run inside Guard.
SC_HANDLE Keep(const Json& reply) {
    auto o = std::make_unique<ScObject>();
    o->id = reply.at("handle").get<uint64_t>();
    return Handles().Add(std::move(o));
}

// A null pointer becomes an empty string here. Where null and empty must differ, callers test the
// pointer first and leave the field out.
std::string Utf8(LPCWSTR s) { return s ? nt::Narrow(s) : std::string(); }

// A multi-string as a list of names.
Json MultiString(LPCWSTR s) {
    Json list = Json::array();
    if (!s) return list;
    // Each turn takes one name and steps over its NUL; an empty name ends the list. "A\0B\0\0"
    // gives ["A", "B"]. The caller's text must end with that extra NUL, or the loop would read on
    // past it.
    while (*s) {
        std::u16string name(s);
        list.push_back(nt::Narrow(name.c_str()));
        s += name.size() + 1;
    }
    return list;
}

// Runs one call; a reply that cannot be read is ERROR_INVALID_DATA.
template <typename F>
auto Guard(F&& f, decltype(f()) failed) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
        SetLastError(ERROR_INVALID_DATA);
    }
    return failed;
}

// Each field is required: a missing one throws, and Guard turns that into ERROR_INVALID_DATA.
// Fields are written as they are read, so after such a failure the record may be partly filled.
void FillStatus(const Json& s, LPSERVICE_STATUS out) {
    out->dwServiceType = s.at("type").get<DWORD>();
    out->dwCurrentState = s.at("state").get<DWORD>();
    out->dwControlsAccepted = s.at("controlsAccepted").get<DWORD>();
    out->dwWin32ExitCode = s.at("win32ExitCode").get<DWORD>();
    out->dwServiceSpecificExitCode = s.at("serviceExitCode").get<DWORD>();
    out->dwCheckPoint = s.at("checkPoint").get<DWORD>();
    out->dwWaitHint = s.at("waitHint").get<DWORD>();
}

}  // namespace

// The starting point for the other calls: it needs no handle, and its result is what
// CreateServiceW and OpenServiceW take as manager. Null machine and database names are sent as
// empty strings.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    return Guard(
        [&]() -> SC_HANDLE {
            Json r;
            if (!CallHost("scm.open_manager",
                          {{"pid", Pid()}, {"machine", Utf8(machineName)}, {"database", Utf8(databaseName)},
                           {"access", desiredAccess}},
                          &r))
                return nullptr;
            return Keep(r);
        },
        nullptr);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR /*password: the lab has no accounts, and a password is never kept*/) {
    // The handle is checked before the other arguments, so an unknown handle gives
    // ERROR_INVALID_HANDLE whatever else is wrong.
    const uint64_t id = IdOf(manager);
    if (!id) return nullptr;
    if (!serviceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return Guard(
        [&]() -> SC_HANDLE {
            Json args = {{"pid", Pid()},         {"handle", id},          {"name", Utf8(serviceName)},
                         {"access", desiredAccess}, {"type", serviceType}, {"start", startType},
                         {"errorControl", errorControl}, {"dependencies", MultiString(dependencies)}};
            // Optional texts are sent only when given, so the host can tell an absent value from
            // an empty one. Dependencies are different: null is sent as an empty list.
            if (displayName) args["displayName"] = Utf8(displayName);
            if (binaryPathName) args["imagePath"] = Utf8(binaryPathName);
            if (loadOrderGroup) args["group"] = Utf8(loadOrderGroup);
            if (serviceStartName) args["objectName"] = Utf8(serviceStartName);
            Json r;
            if (!CallHost("scm.create", args, &r)) return nullptr;
            // No tag is handed out; a caller that asked for one reads 0.
            if (tagId) *tagId = 0;
            return Keep(r);
        },
        nullptr);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    const uint64_t id = IdOf(manager);
    if (!id) return nullptr;
    if (!serviceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The result is a new handle with its own id, separate from the manager handle, and each must
    // be closed on its own.
    return Guard(
        [&]() -> SC_HANDLE {
            Json r;
            if (!CallHost("scm.open", {{"pid", Pid()}, {"handle", id}, {"name", Utf8(serviceName)}, {"access", desiredAccess}},
                          &r))
                return nullptr;
            return Keep(r);
        },
        nullptr);
}

BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    // A null array is fine with a count of 0 and is sent as an empty list. Null entries inside a
    // given array become empty strings.
    if (numArgs && !args) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Guard(
        [&]() -> BOOL {
            Json list = Json::array();
            for (DWORD i = 0; i < numArgs; ++i) list.push_back(Utf8(args[i]));
            // A TRUE result means the host accepted the start. The service's state has to be read
            // with one of the status queries.
            return CallHost("scm.start", {{"pid", Pid()}, {"handle", id}, {"args", list}}, nullptr) ? TRUE : FALSE;
        },
        FALSE);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Guard(
        [&]() -> BOOL {
            Json r;
            // Two kinds of failure meet here. If the channel call itself fails, status is left
            // untouched; if the reply carries a nonzero "error", status has been filled first and
            // the caller can see the state that led to the refusal.
            if (!CallHost("scm.control", {{"pid", Pid()}, {"handle", id}, {"control", control}}, &r)) return FALSE;
            // The status comes back with a refusal too.
            FillStatus(r.at("status"), status);
            const DWORD error = r.value("error", 0u);
            if (error) {
                SetLastError(error);
                return FALSE;
            }
            return TRUE;
        },
        FALSE);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Guard(
        [&]() -> BOOL {
            Json r;
            // The same request serves QueryServiceStatusEx, which also reads the process id from
            // the reply.
            if (!CallHost("scm.query_status", {{"pid", Pid()}, {"handle", id}}, &r)) return FALSE;
            FillStatus(r.at("status"), status);
            return TRUE;
        },
        FALSE);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The size has been stored by now, so a first call with no buffer tells the caller what to
    // allocate. The handle, the level and the size pointer are checked before that, and those
    // failures store nothing.
    if (!buffer || bufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return Guard(
        [&]() -> BOOL {
            Json r;
            if (!CallHost("scm.query_status", {{"pid", Pid()}, {"handle", id}}, &r)) return FALSE;
            SERVICE_STATUS s{};
            FillStatus(r.at("status"), &s);
            SERVICE_STATUS_PROCESS p{};
            // The larger record begins with the same seven DWORD fields in the same order, so the
            // 28 bytes can be copied as a block. Only the process id and the flags are left to
            // set.
            std::memcpy(&p, &s, sizeof s);
            // Unlike the status fields, the process id may be missing from the reply and then
            // reads 0.
            p.dwProcessId = r.at("status").value("processId", 0u);
            p.dwServiceFlags = 0;
            // Built in a local and copied as bytes, so the caller's byte buffer needs no special
            // alignment and stays unchanged if the reply cannot be read.
            std::memcpy(buffer, &p, sizeof p);
            return TRUE;
        },
        FALSE);
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Guard(
        [&]() -> BOOL {
            Json r;
            if (!CallHost("scm.query_config", {{"pid", Pid()}, {"handle", id}}, &r)) return FALSE;
            // Texts missing from the reply become empty strings, so the pointers in the finished
            // record are not null.
            const std::u16string image = nt::Widen(r.value("imagePath", "")), group = nt::Widen(r.value("group", "")),
                                 account = nt::Widen(r.value("objectName", "")),
                                 display = nt::Widen(r.value("displayName", ""));
            std::u16string deps;
            // Each name brings its own NUL and one more ends the list, so no dependencies gives a
            // single NUL. These are part of deps.size(), which is why the sum below adds no 1 for
            // it.
            for (const auto& d : r.value("dependencies", Json::array())) deps += nt::Widen(d.get<std::string>()) + u'\0';
            deps += u'\0';
            // The record, then each text with its NUL.
            const size_t chars = image.size() + 1 + group.size() + 1 + deps.size() + account.size() + 1 + display.size() + 1;
            // Example: an image of 5 characters, no group, one dependency "A", an account of 11
            // and a display name of 3 need 6 + 1 + 3 + 12 + 4 = 26 characters, so 52 bytes after
            // the record.
            const size_t need = sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR);
            *bytesNeeded = static_cast<DWORD>(need);
            // The size is worked out from a fresh reply on each call. If the configuration grows
            // between the sizing call and the next one, the caller gets this error again with the
            // new size.
            if (!config || bufSize < need) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            // The texts lie straight after the record in the caller's buffer. The pointers stored
            // in the record lead into that same buffer, so they are valid only as long as it is
            // and do not survive a plain copy to another place.
            WCHAR* at = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
            // Copies one text at the running position, moves past it and returns where it began.
            // With multi set no NUL is added, because the list already holds its own; adding one
            // would overrun the size computed above.
            auto put = [&at](const std::u16string& text, bool multi) {
                WCHAR* start = at;
                std::memcpy(at, text.data(), text.size() * sizeof(WCHAR));
                at += text.size();
                if (!multi) *at++ = 0;
                return start;
            };
            config->dwServiceType = r.at("type").get<DWORD>();
            config->dwStartType = r.at("start").get<DWORD>();
            config->dwErrorControl = r.at("errorControl").get<DWORD>();
            config->dwTagId = 0;
            // The order of these calls fixes the layout. A text added here must also be counted in
            // chars, or the writes would pass the size that was checked.
            config->lpBinaryPathName = put(image, false);
            config->lpLoadOrderGroup = put(group, false);
            config->lpDependencies = put(deps, true);
            config->lpServiceStartName = put(account, false);
            config->lpDisplayName = put(display, false);
            return TRUE;
        },
        FALSE);
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR /*password: never kept*/, LPCWSTR displayName) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    return Guard(
        [&]() -> BOOL {
            // The request starts with the handle alone and names only what is to change.
            // SERVICE_NO_CHANGE and null pointers leave a setting out of it.
            Json args = {{"pid", Pid()}, {"handle", id}};
            if (serviceType != SERVICE_NO_CHANGE) args["type"] = serviceType;
            if (startType != SERVICE_NO_CHANGE) args["start"] = startType;
            if (errorControl != SERVICE_NO_CHANGE) args["errorControl"] = errorControl;
            if (binaryPathName) args["imagePath"] = Utf8(binaryPathName);
            if (loadOrderGroup) args["group"] = Utf8(loadOrderGroup);
            // Null and empty differ here: null keeps the present dependencies, while an empty
            // multi-string sends [], an explicit empty list.
            if (dependencies) args["dependencies"] = MultiString(dependencies);
            if (serviceStartName) args["objectName"] = Utf8(serviceStartName);
            if (displayName) args["displayName"] = Utf8(displayName);
            if (!CallHost("scm.change_config", args, nullptr)) return FALSE;
            if (tagId) *tagId = 0;
            return TRUE;
        },
        FALSE);
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    // A null description asks for no change, so the call succeeds without reaching the host. An
    // empty string is sent on as an empty description.
    if (!d->lpDescription) return TRUE;
    return Guard(
        [&]() -> BOOL {
            return CallHost("scm.describe", {{"pid", Pid()}, {"handle", id}, {"description", Utf8(d->lpDescription)}},
                            nullptr)
                       ? TRUE
                       : FALSE;
        },
        FALSE);
}

// The local record stays, so the handle remains usable in this table and still has to be closed
// with CloseServiceHandle.
BOOL DeleteService(SC_HANDLE service) {
    const uint64_t id = IdOf(service);
    if (!id) return FALSE;
    return Guard([&]() -> BOOL { return CallHost("scm.delete", {{"pid", Pid()}, {"handle", id}}, nullptr) ? TRUE : FALSE; },
                 FALSE);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Read before the local record is dropped, because the host needs the id afterwards. Manager
    // and service handles share one table, so this closes either kind.
    const uint64_t id = IdOf(handle);
    if (!id) return FALSE;
    // The local record goes whatever the host says: a handle is closed once.
    Handles().Close(handle);
    // A FALSE from the host does not bring the handle back: a second attempt would stop at IdOf
    // with ERROR_INVALID_HANDLE.
    return Guard([&]() -> BOOL { return CallHost("scm.close", {{"pid", Pid()}, {"handle", id}}, nullptr) ? TRUE : FALSE; },
                 FALSE);
}
