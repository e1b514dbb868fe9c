#include "framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace channel::detail {

namespace {

using Clock = std::chrono::steady_clock;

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

// Waits until fd is readable or `deadline` passes (none: for ever).
// 1: readable; 0: timed out; -1: error.
int WaitReadable(int fd, const std::optional<Clock::time_point>& deadline, std::string* error) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0) return 1;
        if (r == 0) {
            if (deadline && Clock::now() >= *deadline) return 0;
            continue;
        }
        if (errno == EINTR) continue;
        *error = std::strerror(errno);
        return -1;
    }
}

std::optional<Clock::time_point> Deadline(int ms) {
    if (ms < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

// Reads up to n bytes, waiting until `deadline`. The count read (0 when the
// peer closed), or -1 with *error (also on time-out, with *timedOut).
ssize_t RecvSome(int fd, uint8_t* p, size_t n, const std::optional<Clock::time_point>& deadline, std::string* error,
                 bool* timedOut) {
    for (;;) {
        const int w = WaitReadable(fd, deadline, error);
        if (w == 0) {
            *timedOut = true;
            return -1;
        }
        if (w < 0) return -1;
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k >= 0) return k;
        if (errno == EINTR || errno == EAGAIN) continue;
        *error = std::strerror(errno);
        return -1;
    }
}

// DOM building with a bound on nesting: refusing a level before the reader
// descends into it keeps the reader's recursion bounded.
class BoundedDom {
public:
    explicit BoundedDom(nlohmann::json& root) : dom_(root, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(nlohmann::json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() { return --depth_, dom_.end_object(); }
    bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
    bool end_array() { return --depth_, dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);
    }

    bool tooDeep() const { return tooDeep_; }

private:
    bool Deeper() {
        if (++depth_ <= kMaxDepth) return true;
        tooDeep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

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

ReadResult DecodeBody(const uint8_t* data, size_t size, nlohmann::json* message, std::string* error) {
    nlohmann::json value;
    BoundedDom dom(value);
    try {
        if (!nlohmann::json::sax_parse(data, data + size, &dom, nlohmann::json::input_format_t::cbor)) {
            *error = dom.tooDeep() ? "the frame nests arrays or objects deeper than " + std::to_string(kMaxDepth) + " levels"
                                   : "the frame is not valid CBOR";
            return ReadResult::Corrupt;
        }
    } catch (const nlohmann::json::exception& e) {
        *error = std::string("the frame is not valid CBOR: ") + e.what();
        return ReadResult::Corrupt;
    }
    *message = std::move(value);
    return ReadResult::Ok;
}

ReadResult ReadFrame(int fd, nlohmann::json* message, std::string* error, uint32_t* announced, ReadLimits limits) {
    bool timedOut = false;
    uint8_t head[4];
    // The first byte may be long in coming; the rest of the frame is not.
    ssize_t k = RecvSome(fd, head, 4, Deadline(limits.idleMs), error, &timedOut);
    if (timedOut) {
        *error = "no request within " + std::to_string(limits.idleMs) + " ms";
        return ReadResult::TimedOut;
    }
    if (k < 0) return ReadResult::Error;
    if (k == 0) return ReadResult::Closed;
    const auto frameDeadline = Deadline(limits.frameMs);
    auto stalled = [&] {
        *error = "the frame did not arrive within " + std::to_string(limits.frameMs) + " ms";
        return ReadResult::TimedOut;
    };
    size_t got = static_cast<size_t>(k);
    while (got < 4) {
        k = RecvSome(fd, head + got, 4 - got, frameDeadline, error, &timedOut);
        if (timedOut) return stalled();
        if (k <= 0) {
            if (k == 0) *error = "the connection closed inside a frame";
            return ReadResult::Error;
        }
        got += static_cast<size_t>(k);
    }
    const uint32_t n = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                       (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    if (announced) *announced = n;
    if (n > kMaxFrame) {
        *error = "frame of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(kMaxFrame) + " bytes";
        return ReadResult::TooLarge;
    }
    // A length is only a claim: the buffer grows (at most doubling) as the
    // bytes arrive, so a peer that announces much and sends little holds little.
    constexpr size_t kFirstChunk = 64 * 1024;
    std::vector<uint8_t> body;
    got = 0;
    while (got < n) {
        if (body.size() == got) body.resize(std::min<size_t>(n, got + std::max(got, kFirstChunk)));
        k = RecvSome(fd, body.data() + got, body.size() - got, frameDeadline, error, &timedOut);
        if (timedOut) return stalled();
        if (k <= 0) {
            if (k == 0 || error->empty()) *error = "the connection closed inside a frame";
            return ReadResult::Error;
        }
        got += static_cast<size_t>(k);
    }
    return DecodeBody(body.data(), n, message, error);
}

}  // namespace channel::detail
