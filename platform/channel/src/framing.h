// Frames on the lab's socket: a 4-byte little-endian length, then that many
// bytes of CBOR.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace channel::detail {

// Frames above this size are refused (a corrupt or hostile length must not
// make the reader allocate gigabytes).
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;

enum class ReadResult {
    Ok,
    Closed,    // the peer closed the connection between frames
    TooLarge,  // the announced length is over kMaxFrame; nothing more was read
    Corrupt,   // the frame arrived but is not valid CBOR; the stream is still in step
    Error,     // the connection broke (or closed inside a frame)
};

// Sends one frame; false (with *error) when the connection is broken or the
// message is over the limit.
bool WriteFrame(int fd, const nlohmann::json& message, std::string* error);
ReadResult ReadFrame(int fd, nlohmann::json* message, std::string* error, uint32_t* announced = nullptr);

}  // namespace channel::detail
