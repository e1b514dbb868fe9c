// Frames on the lab's socket: a 4-byte little-endian length, then that many
// bytes of CBOR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace channel::detail {

// Frames above this size are refused (a corrupt or hostile length must not
// make the reader allocate gigabytes).
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;
// Arrays and objects nested deeper than this are refused: the decoder
// recurses once per level, and no call's arguments or result come near it.
constexpr unsigned kMaxDepth = 128;

enum class ReadResult {
    Ok,
    Closed,    // the peer closed the connection between frames
    TooLarge,  // the announced length is over kMaxFrame; nothing more was read
    Corrupt,   // the frame arrived but is not valid CBOR (or nests too deep); the stream is still in step
    Error,     // the connection broke (or closed inside a frame)
    TimedOut,  // no frame began within the idle time, or a frame did not end within its time
};

// How long a reader waits; a negative time waits for ever.
struct ReadLimits {
    int idleMs = -1;   // for the first byte of a frame
    int frameMs = -1;  // from the first byte of a frame to its last
};

// Sends one frame; false (with *error) when the connection is broken or the
// message is over the limit.
bool WriteFrame(int fd, const nlohmann::json& message, std::string* error);
// Reads one frame. The body's buffer grows with the bytes that arrive, not
// with the length the frame announces.
ReadResult ReadFrame(int fd, nlohmann::json* message, std::string* error, uint32_t* announced = nullptr,
                     ReadLimits limits = {});
// Decodes a frame's body: Ok, or Corrupt with the reason.
ReadResult DecodeBody(const uint8_t* data, size_t size, nlohmann::json* message, std::string* error);

}  // namespace channel::detail
