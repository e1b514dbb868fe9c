// Classes and objects as they travel over the lab's channel: by value, in
// JSON (CBOR on the socket). An object of a kernel provider travels as its
// data block with its class name and instance name and is decoded by the
// receiver, so a batch costs little more than its bytes.
#pragma once

#include <nlohmann/json.hpp>

#include "wmi/block_codec.h"
#include "wmi/schema.h"

namespace wmi {

using Json = nlohmann::json;

Json ClassToJson(const Class& c);
// Throws nlohmann::json::exception or std::runtime_error on a malformed class.
Class ClassFromJson(const Json& j);

Json ValueToJson(const Value& v);
// `p` gives the value's type; embedded objects come with their class name.
Value ValueFromJson(const Json& j, const Property& p, const ClassResolver& resolve);

Json ObjectToJson(const Object& o);
ObjectPtr ObjectFromJson(const Json& j, const ClassResolver& resolve);

// A kernel provider's instance as it travels: [class, instance name,
// packed block].
Json BlockObjectToJson(const std::string& className, std::u16string_view instanceName, const std::vector<uint8_t>& block);

// Blocks are mostly the zeros that pad fixed fields, so they travel with
// their zero runs packed: pairs of (literal length, literal bytes, zero-run
// length), the lengths as LEB128. Unpack refuses anything malformed or
// larger than `limit` bytes.
std::vector<uint8_t> PackBlock(std::span<const uint8_t> block);
bool UnpackBlock(std::span<const uint8_t> packed, size_t limit, std::vector<uint8_t>* out);

}  // namespace wmi
