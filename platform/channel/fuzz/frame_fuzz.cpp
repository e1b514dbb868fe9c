// The lab's frame reader on arbitrary bytes from a peer: each input is the
// stream one connection sends, read frame by frame until it ends. Whatever
// decodes must go out again through the frame writer (whole or with its
// byte strings beside it) and read back as the same value.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/framing.h"

namespace {

void SendAll(int fd, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t k = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
}

void CheckRoundTrip(const nlohmann::json& message) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::string error;
    // The message came from a small input, so its frame fits the socket's buffer.
    if (!channel::detail::WriteFrame(fds[1], message, &error)) std::abort();
    nlohmann::json back;
    if (channel::detail::ReadFrame(fds[0], &back, &error, nullptr, {0, 1000}) != channel::detail::ReadResult::Ok)
        std::abort();
    // Compared as CBOR, where a NaN equals itself.
    if (nlohmann::json::to_cbor(back) != nlohmann::json::to_cbor(message)) std::abort();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Inputs are small: the whole stream fits in the socket's buffer.
    SendAll(fds[1], data, size);
    ::shutdown(fds[1], SHUT_WR);
    for (;;) {
        nlohmann::json message;
        std::string error;
        const auto r = channel::detail::ReadFrame(fds[0], &message, &error, nullptr, {0, 1000});
        if (r == channel::detail::ReadResult::Corrupt) continue;  // in step: the next frame follows
        if (r != channel::detail::ReadResult::Ok) break;
        CheckRoundTrip(message);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
