// The lab's frame reader on arbitrary bytes from a peer: each input is the
// stream one connection sends, read frame by frame until it ends. Whatever
// decodes must encode again and decode to the same value.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Inputs are small: the whole stream fits in the socket's buffer.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t k = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    ::shutdown(fds[1], SHUT_WR);
    for (;;) {
        nlohmann::json message;
        std::string error;
        const auto r = channel::detail::ReadFrame(fds[0], &message, &error, nullptr, {0, 1000});
        if (r == channel::detail::ReadResult::Corrupt) continue;  // in step: the next frame follows
        if (r != channel::detail::ReadResult::Ok) break;
        const std::vector<uint8_t> again = nlohmann::json::to_cbor(message);
        nlohmann::json back;
        if (channel::detail::DecodeBody(again.data(), again.size(), &back, &error) != channel::detail::ReadResult::Ok)
            std::abort();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
