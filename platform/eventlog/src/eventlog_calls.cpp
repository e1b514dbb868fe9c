// The programs' event-log calls and their host-side handlers ("eventlog.*").

#include <mutex>
#include <set>

#include "channel/channel.h"
#include "eventlog/eventlog.h"
#include "eventlog/winevent.h"
#include "nt/ntdef.h"

using channel::Json;

namespace {

// A registered source, as the program's handle points to it.
struct EventSource {
    // Sent along with every report, since the host side keeps nothing per handle.
    std::string name;
};

// The handles this process holds, so a stale or foreign one is refused
// instead of being followed.
struct Sources {
    // Guards `live`, which holds each handle from its registration until DeregisterEventSource
    // deletes it.
    std::mutex mu;
    std::set<EventSource*> live;
};

Sources& TheSources() {
    static Sources s;
    return s;
}

// Compares the address only and never reads through it, so null or an arbitrary pointer is simply
// not found.
EventSource* Lookup(HANDLE h) {
    auto& s = TheSources();
    std::lock_guard lock(s.mu);
    auto* p = static_cast<EventSource*>(h);
    return s.live.count(p) ? p : nullptr;
}

// Throws instead of returning null, so the handlers can use the log without a check of their own.
eventlog::EventLog& LogOf(host::HostBinding& h) {
    if (h.eventlog == nullptr) throw channel::CallError(1, "host " + h.name + " has no event log");
    return *h.eventlog;
}

// Matches whole values, not bits: 0x0003 (error and warning together) falls to Information, as do
// success and audit success.
eventlog::Level LevelOfType(uint32_t type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return eventlog::Level::Error;
    case EVENTLOG_WARNING_TYPE: return eventlog::Level::Warning;
    default: return eventlog::Level::Information;
    }
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    if ((server != nullptr && *server != 0) || source == nullptr || *source == 0) return nullptr;
    const std::string name = nt::Narrow(source);
    try {
        channel::Call("eventlog.register", {{"source", name}});
    } catch (const std::exception&) {
        return nullptr;
    }
    // Created only after the host has answered, so a failed call leaves nothing to free.
    auto* p = new EventSource{name};
    auto& s = TheSources();
    std::lock_guard lock(s.mu);
    s.live.insert(p);
    return p;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    auto& s = TheSources();
    std::lock_guard lock(s.mu);
    auto* p = static_cast<EventSource*>(eventLog);
    // erase() returns how many it removed, so closing a handle a second time gives FALSE and never
    // reaches the delete.
    if (!s.live.erase(p)) return FALSE;
    delete p;
    return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID /*userSid*/, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, PVOID rawData) {
    EventSource* source = Lookup(eventLog);
    if (source == nullptr) return FALSE;
    // A null pointer is accepted only with a count of zero.
    if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) return FALSE;
    Json list = Json::array();
    for (WORD i = 0; i < numStrings; ++i) list.push_back(nt::Narrow(strings[i]));
    const auto* bytes = static_cast<const uint8_t*>(rawData);
    // With null data the length is zero, giving an empty vector.
    std::vector<uint8_t> data(bytes, bytes + (bytes ? dataSize : 0));
    try {
        // The data travels as a JSON binary value, which the "eventlog.report" handler needs for
        // get_binary().
        channel::Call("eventlog.report", {{"source", source->name},
                                          {"type", type},
                                          {"category", category},
                                          {"id", eventId},
                                          {"strings", std::move(list)},
                                          {"data", Json::binary(std::move(data))}});
    } catch (const std::exception&) {
        return FALSE;
    }
    return TRUE;
}

namespace eventlog {

void RegisterCalls() {
    channel::RegisterHandler("eventlog.register", [](host::HostBinding& h, const Json&) {
        // Called only for its exception: registering fails when the host has no log. The source
        // name is not stored.
        LogOf(h);
        return Json::object();
    });
    channel::RegisterHandler("eventlog.report", [](host::HostBinding& h, const Json& a) {
        // at() throws when a key is missing, so an incomplete call logs nothing.
        const auto& data = a.at("data").get_binary();
        uint32_t record = LogOf(h).Report(a.at("source").get<std::string>(), LevelOfType(a.at("type").get<uint32_t>()),
                                          a.at("category").get<uint32_t>(), a.at("id").get<uint32_t>(),
                                          a.at("strings").get<std::vector<std::string>>(),
                                          std::vector<uint8_t>(data.begin(), data.end()));
        return Json{{"record", record}};
    });
    // {from?, max?} reads forward from a record number; {last: N} reads the
    // newest N. The reply also gives how many entries the log holds.
    channel::RegisterHandler("eventlog.read", [](host::HostBinding& h, const Json& a) {
        const EventLog& log = LogOf(h);
        const size_t max = a.value("max", static_cast<size_t>(1000));
        std::vector<Entry> read;
        uint32_t next = a.value("from", 1u);
        if (a.contains("last")) {
            // Reads everything, then drops the oldest; `max` plays no part here. With 10 entries
            // and last = 3, the first 7 are erased.
            read = log.Read(1);
            const size_t last = a.at("last").get<size_t>();
            // Without this test, asking for more entries than there are would put the end of the
            // range before begin().
            if (read.size() > last) read.erase(read.begin(), read.end() - static_cast<ptrdiff_t>(last));
        } else {
            read = log.Read(next, max);
        }
        Json entries = Json::array();
        for (const auto& e : read) {
            entries.push_back(ToJson(e));
            // Where the next read should start: from = 5 returning records 5 to 7 gives 8. If
            // nothing is returned, `next` stays as asked, so a caller can poll with it.
            next = e.record + 1;
        }
        // Count() locks anew after Read, so the total may include entries added in between.
        return Json{{"entries", std::move(entries)}, {"next", next}, {"total", log.Count()}};
    });
}

}  // namespace eventlog
