#include "framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace channel::detail {

namespace {

bool SendAll(int fd, const uint8_t* p, size_t n, std::string* error) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// 1: all read; 0: closed before the first byte; -1: error or closed inside.
int RecvAll(int fd, uint8_t* p, size_t n, std::string* error) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::recv(fd, p + got, n - got, 0);
        if (k < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            return -1;
        }
        if (k == 0) {
            if (got == 0) return 0;
            *error = "the connection closed inside a frame";
            return -1;
        }
        got += static_cast<size_t>(k);
    }
    return 1;
}

}  // namespace

bool WriteFrame(int fd, const nlohmann::json& message, std::string* error) {
    std::vector<uint8_t> body = nlohmann::json::to_cbor(message);
    if (body.size() > kMaxFrame) {
        *error = "message of " + std::to_string(body.size()) + " bytes is over the limit of " +
                 std::to_string(kMaxFrame) + " bytes";
        return false;
    }
    const auto n = static_cast<uint32_t>(body.size());
    const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 24)};
    return SendAll(fd, head, 4, error) && SendAll(fd, body.data(), body.size(), error);
}

ReadResult ReadFrame(int fd, nlohmann::json* message, std::string* error, uint32_t* announced) {
    uint8_t head[4];
    int r = RecvAll(fd, head, 4, error);
    if (r == 0) return ReadResult::Closed;
    if (r < 0) return ReadResult::Error;
    const uint32_t n = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                       (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    if (announced) *announced = n;
    if (n > kMaxFrame) {
        *error = "frame of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(kMaxFrame) + " bytes";
        return ReadResult::TooLarge;
    }
    std::vector<uint8_t> body(n);
    if (n > 0 && RecvAll(fd, body.data(), n, error) != 1) {
        if (error->empty()) *error = "the connection closed inside a frame";
        return ReadResult::Error;
    }
    try {
        *message = nlohmann::json::from_cbor(body);
    } catch (const nlohmann::json::exception& e) {
        *error = std::string("the frame is not valid CBOR: ") + e.what();
        return ReadResult::Corrupt;
    }
    return ReadResult::Ok;
}

}  // namespace channel::detail
