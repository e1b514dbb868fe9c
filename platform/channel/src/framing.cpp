#include "framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace channel::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Sends every byte of the pieces, in as few calls as the kernel allows.
bool SendAll(int fd, std::vector<iovec> pieces, std::string* error) {
    size_t at = 0;
    while (at < pieces.size()) {
        if (pieces[at].iov_len == 0) {
            ++at;
            continue;
        }
        msghdr m{};
        m.msg_iov = &pieces[at];
        m.msg_iovlen = std::min<size_t>(pieces.size() - at, IOV_MAX);
        ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            return false;
        }
        auto sent = static_cast<size_t>(k);
        while (at < pieces.size() && sent >= pieces[at].iov_len) sent -= pieces[at++].iov_len;
        if (sent > 0) {
            pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + sent;
            pieces[at].iov_len -= sent;
        }
    }
    return true;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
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
    // What has arrived is taken at once; the wait (and its deadline) is for
    // when nothing has.
    for (bool wait = false;; wait = true) {
        if (wait) {
            const int w = WaitReadable(fd, deadline, error);
            if (w == 0) {
                *timedOut = true;
                return -1;
            }
            if (w < 0) return -1;
        }
        const ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
        if (k >= 0) return k;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        *error = std::strerror(errno);
        return -1;
    }
}

// The rest of a frame once its first byte is in: every read has the
// frame's deadline, and an end of the stream is an error.
class FrameReader {
public:
    FrameReader(int fd, int frameMs, std::string* error)
        : fd_(fd), frameMs_(frameMs), deadline_(Deadline(frameMs)), error_(error) {}

    ReadResult Exact(uint8_t* p, size_t n) {
        for (size_t got = 0; got < n;) {
            const ReadResult r = Some(p + got, n - got, &got);
            if (r != ReadResult::Ok) return r;
        }
        return ReadResult::Ok;
    }

    // n bytes into *v. A length is only a claim: the buffer grows (at most
    // doubling) as the bytes arrive, so a peer that announces much and
    // sends little holds little.
    ReadResult Into(Bytes* v, size_t n) {
        constexpr size_t kFirstChunk = 64 * 1024;
        v->clear();
        size_t got = 0;
        while (got < n) {
            if (v->size() == got) v->resize(std::min<size_t>(n, got + std::max(got, kFirstChunk)));
            const ReadResult r = Some(v->data() + got, v->size() - got, &got);
            if (r != ReadResult::Ok) return r;
        }
        return ReadResult::Ok;
    }

    // Reads and drops n bytes, so that the next frame is read in step.
    ReadResult Skip(size_t n) {
        uint8_t chunk[16 * 1024];
        for (size_t got = 0; got < n;) {
            size_t part = 0;
            const ReadResult r = Some(chunk, std::min(sizeof chunk, n - got), &part);
            if (r != ReadResult::Ok) return r;
            got += part;
        }
        return ReadResult::Ok;
    }

    // Corrupt with the reason, once the rest of the frame (n bytes) is read.
    ReadResult CorruptAfter(size_t n, const std::string& why) {
        const ReadResult r = Skip(n);
        if (r != ReadResult::Ok) return r;
        *error_ = why;
        return ReadResult::Corrupt;
    }

private:
    ReadResult Some(uint8_t* p, size_t n, size_t* got) {
        bool timedOut = false;
        const ssize_t k = RecvSome(fd_, p, n, deadline_, error_, &timedOut);
        if (timedOut) {
            *error_ = "the frame did not arrive within " + std::to_string(frameMs_) + " ms";
            return ReadResult::TimedOut;
        }
        if (k <= 0) {
            if (k == 0 || error_->empty()) *error_ = "the connection closed inside a frame";
            return ReadResult::Error;
        }
        *got += static_cast<size_t>(k);
        return ReadResult::Ok;
    }

    int fd_;
    int frameMs_;
    std::optional<Clock::time_point> deadline_;
    std::string* error_;
};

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

// ---------------------------------------------------------------- detached byte strings

bool HasLongBinary(const Json& j) {
    switch (j.type()) {
        case Json::value_t::binary:
            return j.get_binary().size() >= kDetachFrom;
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& each : j)
                if (HasLongBinary(each)) return true;
            return false;
        default:
            return false;
    }
}

// A CBOR item's head: its major type and its argument, big-endian.
void PutHead(Bytes& out, uint8_t major, uint64_t v) {
    const auto type = static_cast<uint8_t>(major << 5);
    int n = 0;
    if (v < 24) {
        out.push_back(static_cast<uint8_t>(type | v));
        return;
    }
    if (v <= 0xFF) out.push_back(type | 24), n = 1;
    else if (v <= 0xFFFF) out.push_back(type | 25), n = 2;
    else if (v <= 0xFFFFFFFFu) out.push_back(type | 26), n = 4;
    else out.push_back(type | 27), n = 8;
    for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void PutText(Bytes& out, const std::string& s) {
    PutHead(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// The header of a detached frame: `j` as CBOR with each byte string in its
// place as its length, and the byte strings themselves in *detached, in
// the order a reader finds them (objects are ordered maps, so by key).
void EncodeHeader(const Json& j, Bytes& out, std::vector<const Json::binary_t*>* detached) {
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out.push_back(0xF6);
            return;
        case Json::value_t::boolean:
            out.push_back(j.get<bool>() ? 0xF5 : 0xF4);
            return;
        case Json::value_t::number_integer: {
            const auto v = j.get<int64_t>();
            if (v >= 0) PutHead(out, 0, static_cast<uint64_t>(v));
            else PutHead(out, 1, static_cast<uint64_t>(-(v + 1)));
            return;
        }
        case Json::value_t::number_unsigned:
            PutHead(out, 0, j.get<uint64_t>());
            return;
        case Json::value_t::number_float: {
            const auto bits = std::bit_cast<uint64_t>(j.get<double>());
            out.push_back(0xFB);
            for (int k = 7; k >= 0; --k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
            return;
        }
        case Json::value_t::string:
            PutText(out, j.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
            PutHead(out, 4, j.size());
            for (const auto& each : j) EncodeHeader(each, out, detached);
            return;
        case Json::value_t::object:
            PutHead(out, 5, j.size());
            for (auto it = j.begin(); it != j.end(); ++it) {
                PutText(out, it.key());
                EncodeHeader(it.value(), out, detached);
            }
            return;
        case Json::value_t::binary: {
            const Json::binary_t& b = j.get_binary();
            detached->push_back(&b);
            PutHead(out, 2, 4);
            // Over the frame's limit anyway when it does not fit 32 bits.
            const auto n = static_cast<uint32_t>(std::min<size_t>(b.size(), UINT32_MAX));
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
            return;
        }
    }
}

void CollectBinaries(Json& j, std::vector<Json::binary_t*>* found) {
    if (j.is_binary()) found->push_back(&j.get_binary());
    else if (j.is_array() || j.is_object())
        for (auto& each : j) CollectBinaries(each, found);
}

std::string OverLimit(size_t n) {
    return "message of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(kMaxFrame) + " bytes";
}

}  // namespace

bool WriteFrame(int fd, const nlohmann::json& message, std::string* error) {
    uint8_t word[4];
    if (!HasLongBinary(message)) {
        Bytes body = Json::to_cbor(message);
        if (body.size() > kMaxFrame) {
            *error = OverLimit(body.size());
            return false;
        }
        PutLe32(word, static_cast<uint32_t>(body.size()));
        return SendAll(fd, {{word, 4}, {body.data(), body.size()}}, error);
    }
    Bytes header(8);  // the length word and the header's length, filled in below
    std::vector<const Json::binary_t*> detached;
    EncodeHeader(message, header, &detached);
    size_t total = header.size() - 4;
    for (const auto* b : detached) total += std::min<size_t>(b->size(), size_t{kMaxFrame} + 1);
    if (total > kMaxFrame) {
        *error = OverLimit(total);
        return false;
    }
    PutLe32(header.data(), static_cast<uint32_t>(total) | kDetached);
    PutLe32(header.data() + 4, static_cast<uint32_t>(header.size() - 8));
    std::vector<iovec> pieces;
    pieces.reserve(detached.size() + 1);
    pieces.push_back({header.data(), header.size()});
    for (const auto* b : detached) pieces.push_back({const_cast<uint8_t*>(b->data()), b->size()});
    return SendAll(fd, std::move(pieces), error);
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
    uint8_t word[4];
    // The first byte may be long in coming; the rest of the frame is not.
    const ssize_t k = RecvSome(fd, word, 4, Deadline(limits.idleMs), error, &timedOut);
    if (timedOut) {
        *error = "no request within " + std::to_string(limits.idleMs) + " ms";
        return ReadResult::TimedOut;
    }
    if (k < 0) return ReadResult::Error;
    if (k == 0) return ReadResult::Closed;
    FrameReader in(fd, limits.frameMs, error);
    const auto got = static_cast<size_t>(k);
    if (ReadResult r = in.Exact(word + got, 4 - got); r != ReadResult::Ok) return r;
    const uint32_t n = Le32(word) & ~kDetached;
    const bool detached = (Le32(word) & kDetached) != 0;
    if (announced) *announced = n;
    if (n > kMaxFrame) {
        *error = "frame of " + std::to_string(n) + " bytes is over the limit of " + std::to_string(kMaxFrame) + " bytes";
        return ReadResult::TooLarge;
    }
    Bytes body;
    if (!detached) {
        if (ReadResult r = in.Into(&body, n); r != ReadResult::Ok) return r;
        return DecodeBody(body.data(), n, message, error);
    }

    // The header, then each byte string straight into its place.
    if (n < 4) return in.CorruptAfter(n, "a frame with detached byte strings shorter than its header's length");
    uint8_t h4[4];
    if (ReadResult r = in.Exact(h4, 4); r != ReadResult::Ok) return r;
    const uint32_t h = Le32(h4);
    if (h > n - 4) return in.CorruptAfter(n - 4, "a frame header longer than its frame");
    const size_t rest = n - 4 - h;
    if (ReadResult r = in.Into(&body, h); r != ReadResult::Ok) return r;
    Json value;
    if (DecodeBody(body.data(), h, &value, error) != ReadResult::Ok) return in.CorruptAfter(rest, *error);
    std::vector<Json::binary_t*> slots;
    CollectBinaries(value, &slots);
    std::vector<uint32_t> sizes;
    sizes.reserve(slots.size());
    size_t sum = 0;
    for (const auto* slot : slots) {
        if (slot->size() != 4) return in.CorruptAfter(rest, "a detached byte string's length is not 4 bytes");
        sizes.push_back(Le32(slot->data()));
        sum += sizes.back();  // at most 2^32 each, and no more of them than the header's bytes
    }
    if (sum != rest) return in.CorruptAfter(rest, "the detached byte strings do not fill their frame");
    for (size_t i = 0; i < slots.size(); ++i)
        if (ReadResult r = in.Into(slots[i], sizes[i]); r != ReadResult::Ok) return r;
    *message = std::move(value);
    return ReadResult::Ok;
}

}  // namespace channel::detail
