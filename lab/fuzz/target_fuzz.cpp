// The storage systems' command decoding: any sequence of CDBs and parameter
// data, through the default lab's paths (every kind of port, two systems),
// with access state changes and resets between them. Each input is a
// series of records: path (1 byte), CDB length (1), the CDB, data length
// (1), the data; a path byte of 0xFF changes a group's state (the next
// byte) and 0xFE resets (the next byte chooses what) instead.
#include <cstddef>
#include <cstdint>

#include "lab/san/san.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const lab::LabDescription description = lab::DefaultDescription();
    lab::San san(description);
    const auto& paths = san.paths();
    size_t at = 0;
    auto next = [&]() -> int { return at < size ? data[at++] : -1; };
    for (int commands = 0; commands < 64 && at < size; ++commands) {
        const int which = next();
        if (which == 0xFF) {
            const int state = next();
            san.systems()[0]->SetGroupState(1, static_cast<uint8_t>(state < 0 ? 0 : state & 0x0F));
            continue;
        }
        if (which == 0xFE) {
            const int scope = next();
            paths[static_cast<size_t>(scope < 0 ? 0 : scope) % paths.size()]->Reset(
                static_cast<lab::ResetScope>((scope < 0 ? 0 : scope) % 3));
            continue;
        }
        lab::SanPath& path = *paths[static_cast<size_t>(which) % paths.size()];
        lab::ScsiRequest request;
        const int cdbLength = next();
        for (int i = 0; i < (cdbLength < 0 ? 0 : cdbLength % 17) && at < size; ++i) request.cdb.push_back(data[at++]);
        const int dataLength = next();
        for (int i = 0; i < (dataLength < 0 ? 0 : dataLength) && at < size; ++i) request.dataOut.push_back(data[at++]);
        request.dataInLength = 4096;
        const lab::PathReply reply = path.Execute(request);
        if (reply.data.size() > request.dataInLength) __builtin_trap();
    }
    return 0;
}
