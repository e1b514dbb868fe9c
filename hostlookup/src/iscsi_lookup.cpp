/*
 * Resolves a SCSI port, bus and target to the iSCSI initiator and connection behind them, through
 * iscsidsc.dll loaded on first use. A lookup fetches the target mappings, takes the first that
 * matches, then fetches the sessions and takes the first with that mapping's session id. Both
 * lists come from a sizing call followed by a filling call into one buffer, so pointers into a
 * list hold only while it lives. The initiator name is written before the sessions are read, so a
 * later failure still leaves it set.
 */
#include "hostlookup/iscsi_lookup.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace hostlookup {

namespace {

// Stops at the terminator or after max characters, whichever comes first, so a full array without
// a terminator is not overrun. Null gives an empty text.
std::u16string Text(const WCHAR* s, size_t max) {
    if (!s) return {};
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return std::u16string(s, n);
}

// A text a record points to, read only within the buffer.
std::u16string BufferText(const uint8_t* base, ULONG size, const WCHAR* s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    if (!s || p < base || p >= base + size) return {};
    // The limit is the whole characters left in the buffer: a text that starts 7 bytes before the
    // end may have at most 3.
    return Text(s, static_cast<size_t>(base + size - p) / sizeof(WCHAR));
}

// Emptiness is judged by the size from the first call, whose status is handed back but not tested
// here; the second status decides between kOk and kFailed. Except on kOk the list is left empty.
template <typename Record, typename Query>
IscsiQuery Fetch(Query query, IscsiList<Record>* list, DWORD* firstStatus, bool (*accepted)(DWORD)) {
    *list = {};
    ULONG size = 0, count = 0;
    *firstStatus = query(&size, &count, nullptr);
    if (size == 0) return IscsiQuery::kEmpty;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return IscsiQuery::kFailed;
    // Whatever the library leaves unwritten then reads as null pointers and empty texts.
    std::memset(buffer.get(), 0, size);
    // The call may overwrite its size argument, so it gets a copy; size must stay the allocated
    // length, because later bounds checks rely on it.
    ULONG filled = size;
    DWORD status = query(&filled, &count, reinterpret_cast<Record*>(buffer.get()));
    if (!accepted(status)) return IscsiQuery::kFailed;
    list->buffer = std::move(buffer);
    list->size = size;
    // The reported count is cut to the whole records that fit: with 1000 bytes and records of 300,
    // at most 3.
    list->count = std::min<ULONG>(count, size / static_cast<ULONG>(sizeof(Record)));
    return IscsiQuery::kOk;
}

bool IsSuccess(DWORD status) { return status == 0; }

// Changes the ASCII letters alone, so the result does not depend on a locale.
std::u16string Lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The port of "\\.\scsi<n>:" or "\.\scsi<n>:" (lower case).
bool PortOf(const std::u16string& name, ULONG* port) {
    for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\scsi"), std::u16string_view(u"\\.\\scsi")}) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        size_t at = prefix.size(), digits = 0;
        uint64_t v = 0;
        // Ten digits are enough for 4294967295 and cannot overflow 64 bits; an eleventh digit
        // stops the loop and then fails the colon test.
        while (at < name.size() && name[at] >= u'0' && name[at] <= u'9' && digits < 10) {
            v = v * 10 + (name[at++] - u'0');
            ++digits;
        }
        // "\\.\scsi14:" gives 14, while "\\.\scsi:" and 4294967296 are refused. Text after the
        // colon is ignored.
        if (digits == 0 || at >= name.size() || name[at] != u':' || v > 0xFFFFFFFFu) continue;
        *port = static_cast<ULONG>(v);
        return true;
    }
    return false;
}

// Names are compared with case. With kService, the two root devices are renamed and other names
// pass through; otherwise names containing 4010 or 4050 are replaced as well.
std::u16string RenameInitiator(const std::u16string& name, InitiatorNames names) {
    const bool software = name == u"Root\\SCSIADAPTER\\0000_0" || name == u"Root\\ISCSIPRT\\0000_0";
    if (names == InitiatorNames::kService) return software ? u"MS-iSCSI-Initiator-0000_0" : name;
    if (software) return u"MS-iSCSI";
    if (name.find(u"4010") != std::u16string::npos || name.find(u"4050") != std::u16string::npos)
        return u"Qlogic HBA Adapter";
    return name;
}

}  // namespace

IscsiDiscovery::~IscsiDiscovery() {
    if (library_) FreeLibrary(library_);
}

bool IscsiDiscovery::Bind(DWORD* error) {
    // Success is remembered but failure is not: after a failed bind the next call tries again,
    // reusing the module if it did load.
    if (mappings_ && sessions_) return true;
    if (!library_) library_ = LoadLibraryW(u"iscsidsc.dll");
    // The fallback keeps a failed load from being reported as 0, which callers read as success.
    if (!library_) {
        *error = GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
        return false;
    }
    mappings_ = reinterpret_cast<ReportActiveIScsiTargetMappingsWFunc>(
        GetProcAddress(library_, "ReportActiveIScsiTargetMappingsW"));
    sessions_ = reinterpret_cast<GetIScsiSessionListWFunc>(GetProcAddress(library_, "GetIScsiSessionListW"));
    if (!mappings_ || !sessions_) {
        *error = ERROR_PROC_NOT_FOUND;
        return false;
    }
    return true;
}

// If the library cannot be bound, the size becomes zero, so Fetch reports no data and not a
// failure.
DWORD IscsiDiscovery::ReportActiveIScsiTargetMappings(PULONG size, PULONG count, PISCSI_TARGET_MAPPINGW buffer) {
    DWORD error = 0;
    if (!Bind(&error)) {
        if (size) *size = 0;
        return error;
    }
    return mappings_(size, count, buffer);
}

DWORD IscsiDiscovery::GetIScsiSessionList(PULONG size, PULONG count, PISCSI_SESSION_INFOW buffer) {
    DWORD error = 0;
    if (!Bind(&error)) {
        if (size) *size = 0;
        return error;
    }
    return sessions_(size, count, buffer);
}

// Besides 0, these states of a mapping come with a usable list, so Fetch must not treat them as
// errors.
bool IsAcceptedMappingStatus(DWORD status) {
    return status == 0 || status == ISDSC_STATUS_MAPPING_RECONNECTING || status == ISDSC_STATUS_MAPPING_PERSISTENT ||
           status == ISDSC_STATUS_MAPPING_PERSISTENT_RECONNECTING;
}

IscsiQuery GetTargetMappings(IscsiDiscovery& library, IscsiList<ISCSI_TARGET_MAPPINGW>* list) {
    DWORD first = 0;
    return Fetch<ISCSI_TARGET_MAPPINGW>(
        [&](PULONG s, PULONG c, ISCSI_TARGET_MAPPINGW* b) { return library.ReportActiveIScsiTargetMappings(s, c, b); },
        list, &first, &IsAcceptedMappingStatus);
}

// Asks for the size once before Fetch, which would take a failure with size zero for an empty
// list. ERROR_INSUFFICIENT_BUFFER is the normal answer to a sizing call when there is data.
IscsiQuery GetSessionList(IscsiDiscovery& library, IscsiList<ISCSI_SESSION_INFOW>* list,
                          const std::function<void(std::string_view)>& log) {
    *list = {};
    ULONG size = 0, count = 0;
    DWORD status = library.GetIScsiSessionList(&size, &count, nullptr);
    if (status != 0 && status != ERROR_INSUFFICIENT_BUFFER) {
        // The shift binds before the mask: 0xEFFF0003 gives 0xFFF and is logged, while a plain
        // system error such as 126 gives 0 and fails silently.
        if (log && (status >> 16 & 0xFFF) == 0xFFF) {
            char text[64];
            std::snprintf(text, sizeof text, "GetIScsiSessionListW failed: 0x%08x", status);
            log(text);
        }
        return IscsiQuery::kFailed;
    }
    DWORD first = 0;
    return Fetch<ISCSI_SESSION_INFOW>(
        [&](PULONG s, PULONG c, ISCSI_SESSION_INFOW* b) { return library.GetIScsiSessionList(s, c, b); }, list, &first,
        &IsSuccess);
}

IscsiLookup LookupIscsiPath(IscsiDiscovery& library, ULONG port, ULONG bus, ULONG target, InitiatorNames names,
                            IscsiPathInfo* info, const std::function<void(std::string_view)>& log) {
    IscsiList<ISCSI_TARGET_MAPPINGW> mappings;
    switch (GetTargetMappings(library, &mappings)) {
    case IscsiQuery::kEmpty: return IscsiLookup::kNoMappingData;
    case IscsiQuery::kFailed: return IscsiLookup::kQueryFailed;
    case IscsiQuery::kOk: break;
    }
    // Points into the buffer of mappings, which therefore has to outlive the session search below.
    const ISCSI_TARGET_MAPPINGW* found = nullptr;
    for (ULONG i = 0; i < mappings.count && !found; ++i) {
        ISCSI_TARGET_MAPPINGW* m = mappings.at(i);
        ULONG p = 0;
        // PortOf knows lower case prefixes only, so the name is lowered first; a name it cannot
        // read skips the mapping.
        if (!PortOf(Lower(Text(m->OSDeviceName, MAX_PATH_ISCSI)), &p)) continue;
        if (p == port && m->OSBusNumber == bus && m->OSTargetNumber == target) found = m;
    }
    if (!found) return IscsiLookup::kNoMapping;
    info->initiatorName = RenameInitiator(Text(found->InitiatorName, MAX_ISCSI_HBANAME_LEN), names);

    IscsiList<ISCSI_SESSION_INFOW> sessions;
    switch (GetSessionList(library, &sessions, log)) {
    case IscsiQuery::kEmpty: return IscsiLookup::kNoSessionData;
    case IscsiQuery::kFailed: return IscsiLookup::kSessionFailed;
    case IscsiQuery::kOk: break;
    }
    const uint8_t* base = sessions.buffer.get();
    for (ULONG i = 0; i < sessions.count; ++i) {
        const ISCSI_SESSION_INFOW* s = sessions.at(i);
        if (std::memcmp(&s->SessionId, &found->SessionId, sizeof s->SessionId) != 0) continue;
        // The connections the buffer holds, whatever count the record gives.
        const auto* first = reinterpret_cast<const uint8_t*>(s->Connections);
        ULONG connections = 0;
        // If the array starts outside the buffer the count stays 0, and the address and socket in
        // info are left as they were.
        if (first >= base && first < base + sessions.size)
            connections = std::min<ULONG>(s->ConnectionCount, static_cast<ULONG>((base + sessions.size - first) /
                                                                                  sizeof(ISCSI_CONNECTION_INFOW)));
        // Each pass overwrites the one before, so the last connection is the one reported.
        for (ULONG c = 0; c < connections; ++c) {
            info->connectionAddress = BufferText(base, sessions.size, s->Connections[c].InitiatorAddress);
            info->connectionSocket = s->Connections[c].InitiatorSocket;
        }
        info->initiatorNodeName = BufferText(base, sessions.size, s->InitiatorName);
        return IscsiLookup::kFound;
    }
    return IscsiLookup::kNoSession;
}

}  // namespace hostlookup
