// Frames on the lab's socket: a 4-byte little-endian word, then the body.
//
// The word's low 31 bits are the body's length. With its top bit clear the
// body is one CBOR value, the message. With it set (kDetached) the message's
// byte strings travel beside it rather than inside the CBOR, so that a
// reader copies them straight from the socket into their place instead of
// decoding them a byte at a time:
//
//   u32 h                  the header's length
//   h bytes                the header: the message as CBOR, each byte string
//                          replaced by a byte string of 4 bytes holding its
//                          length (u32, little-endian)
//   the byte strings       back to back, in the order the header holds them
//                          (arrays in order, objects by key)
//
// Writers detach the byte strings of a message that has one of at least
// kDetachFrom bytes; smaller messages go whole as CBOR, as any peer can
// write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace channel::detail {

// Frames above this size are refused (a corrupt or hostile length must not
// make the reader allocate gigabytes). The limit counts the whole body, the
// detached byte strings included.
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;
// Arrays and objects nested deeper than this are refused: the decoder
// recurses once per level, and no call's arguments or result come near it.
constexpr unsigned kMaxDepth = 128;
// The length word's flag for a body with detached byte strings.
constexpr uint32_t kDetached = 0x80000000u;
// A message with a byte string at least this long is sent detached.
constexpr size_t kDetachFrom = 1024;

enum class ReadResult {
    Ok,
    Closed,    // the peer closed the connection between frames
    TooLarge,  // the announced length is over kMaxFrame; nothing more was read
    Corrupt,   // the frame arrived but is not valid CBOR (or nests too deep, or its
               // detached byte strings do not add up); the stream is still in step
    Error,     // the connection broke (or closed inside a frame)
    TimedOut,  // no frame began within the idle time, or a frame did not end within its time
};

// How long a reader waits; a negative time waits for ever.
struct ReadLimits {
    int idleMs = -1;   // for the first byte of a frame
    int frameMs = -1;  // from the first byte of a frame to its last
};

// Sends one frame; false (with *error) when the connection is broken or the
// message is over the limit. Byte strings are sent from where they are.
bool WriteFrame(int fd, const nlohmann::json& message, std::string* error);
// Reads one frame. Every buffer (the body, each detached byte string)
// grows with the bytes that arrive, not with the length the frame announces.
ReadResult ReadFrame(int fd, nlohmann::json* message, std::string* error, uint32_t* announced = nullptr,
                     ReadLimits limits = {});
// Decodes a frame's body that is CBOR whole: Ok, or Corrupt with the reason.
ReadResult DecodeBody(const uint8_t* data, size_t size, nlohmann::json* message, std::string* error);

}  // namespace channel::detail
