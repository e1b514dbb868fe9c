// The data blocks of kernel providers, decoded into objects and encoded
// back, field by field, with the class schema.
//
// A block holds the class's properties that carry WmiDataId, in that order.
// Each item is aligned, relative to the block's start, to its natural size:
// 8-bit values and booleans (one byte) are not aligned, 16/32/64-bit values
// on 2/4/8; a string is aligned on 2 and is a 16-bit byte count followed by
// that many bytes of UTF-16 (its text ends at the first NUL); an array has
// the count its WmiSizeIs property holds, or its fixed size ("[8]" or
// MAX(8)); an embedded object is laid out in place, aligned to its largest
// member. Datetime values travel as strings. Nothing is read past the
// block: a short or inconsistent block is an error, never a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/schema.h"

namespace wmi {

// Finds an embedded class by name (null when unknown).
using ClassResolver = std::function<ClassPtr(std::string_view name)>;

// The data properties of a class (those with WmiDataId), ordered by it;
// method parameter classes use ID order. Indexes into cls.properties.
std::vector<size_t> DataLayout(const Class& cls);

// Decodes a whole block into a new instance of `cls`. `instanceName` fills
// an InstanceName property and Active becomes true, as WMI does for kernel
// providers' instances. Bytes left after the last item are allowed. False
// with *error on a block that does not fit the class.
bool DecodeBlock(const Class& cls, const ClassPtr& clsPtr, std::span<const uint8_t> block,
                 const ClassResolver& resolve, std::u16string_view instanceName, ObjectPtr* out, std::string* error);

// Encodes the object's data properties. Array sizes come from the arrays
// (a WmiSizeIs property that disagrees is an error); a string longer than
// its MaxLen or max is an error; null scalars are written as zero.
bool EncodeBlock(const Object& obj, const ClassResolver& resolve, std::vector<uint8_t>* out, std::string* error);

// The method's in- (or out-) parameters as a class of their own, ordered
// by their ID qualifier, so that the codec can lay them out.
Class ParameterClass(const Method& m, bool in, std::string_view className);

}  // namespace wmi
