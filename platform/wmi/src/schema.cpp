// Classes, values and GUID text.

#include "wmi/schema.h"

#include <cctype>
#include <cstdio>

namespace wmi {

namespace {

// Translates between CIM type names and CimType values, sorts those types by kind and size, and
// finds qualifiers, properties and methods by name without regard to ASCII case. An object keeps
// its values in a vector parallel to its class's property list, so a property name becomes an
// index through the class and that index picks the value. GUID text is parsed and printed here
// too, and a class gets its own GUID by parsing the text of a qualifier.
struct TypeName {
    const char* name;
    CimType type;
};

// Both type lookups scan this one table. Reference has no row, so CimTypeFromName cannot return it
// and CimTypeName supplies its "ref" separately.
constexpr TypeName kTypes[] = {
    {"sint8", CimType::SInt8},       {"uint8", CimType::UInt8},       {"sint16", CimType::SInt16},
    {"uint16", CimType::UInt16},     {"sint32", CimType::SInt32},     {"uint32", CimType::UInt32},
    {"sint64", CimType::SInt64},     {"uint64", CimType::UInt64},     {"real32", CimType::Real32},
    {"real64", CimType::Real64},     {"boolean", CimType::Boolean},   {"string", CimType::String},
    {"datetime", CimType::DateTime}, {"char16", CimType::Char16},     {"object", CimType::Object},
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs exactly the given number of digits and writes the result only on success. Callers ask for
// at most 8 digits, so the 64-bit sum cannot overflow: "1f" gives 1 * 16 + 15 = 31.
bool HexField(std::string_view s, size_t digits, uint64_t* out) {
    if (s.size() != digits) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Names are ASCII; folding without the locale keeps lookups cheap.
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // The two ASCII cases lie 32 apart, so 'G' (71) becomes 'g' (103). Bytes outside A to Z
        // are compared unchanged.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::optional<CimType> CimTypeFromName(std::string_view name) {
    for (const auto& t : kTypes)
        if (EqualNoCase(name, t.name)) return t.type;
    return std::nullopt;
}

const char* CimTypeName(CimType t) {
    for (const auto& e : kTypes)
        if (e.type == t) return e.name;
    return t == CimType::Reference ? "ref" : "unknown";
}

// Char16 counts as an integer and Boolean does not. IsSigned leaves Char16 out, so its values are
// compared as unsigned.
bool IsInteger(CimType t) {
    switch (t) {
    case CimType::SInt8: case CimType::UInt8: case CimType::SInt16: case CimType::UInt16:
    case CimType::SInt32: case CimType::UInt32: case CimType::SInt64: case CimType::UInt64:
    case CimType::Char16:
        return true;
    default:
        return false;
    }
}

bool IsSigned(CimType t) {
    return t == CimType::SInt8 || t == CimType::SInt16 || t == CimType::SInt32 || t == CimType::SInt64;
}

// Zero means the type has no fixed scalar size, as with strings, datetimes, objects and
// references.
size_t ScalarSize(CimType t) {
    switch (t) {
    case CimType::SInt8: case CimType::UInt8: case CimType::Boolean:
        return 1;
    case CimType::SInt16: case CimType::UInt16: case CimType::Char16:
        return 2;
    case CimType::SInt32: case CimType::UInt32: case CimType::Real32:
        return 4;
    case CimType::SInt64: case CimType::UInt64: case CimType::Real64:
        return 8;
    default:
        return 0;
    }
}

std::optional<int64_t> Qualifier::Int() const {
    if (auto* i = std::get_if<int64_t>(&value)) return *i;
    return std::nullopt;
}

std::optional<std::string> Qualifier::Text() const {
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

// The first of several equal names wins. The pointer leads into the qualifiers vector and dies
// when that vector is changed or destroyed.
const Qualifier* Qualified::Find(std::string_view name) const {
    for (const auto& q : qualifiers)
        if (EqualNoCase(q.name, name)) return &q;
    return nullptr;
}

// A missing qualifier and one that holds another type both give nullopt, so callers cannot tell
// them apart.
std::optional<int64_t> Qualified::IntQualifier(std::string_view name) const {
    const Qualifier* q = Find(name);
    return q ? q->Int() : std::nullopt;
}

std::optional<std::string> Qualified::TextQualifier(std::string_view name) const {
    const Qualifier* q = Find(name);
    return q ? q->Text() : std::nullopt;
}

// The index serves both for properties and for the values of an Object of this class.
int Class::PropertyIndex(std::string_view n) const {
    for (size_t i = 0; i < properties.size(); ++i)
        if (EqualNoCase(properties[i].name, n)) return static_cast<int>(i);
    return -1;
}

const Method* Class::FindMethod(std::string_view n) const {
    for (const auto& m : methods)
        if (EqualNoCase(m.name, n)) return &m;
    return nullptr;
}

std::optional<GUID> Class::Guid() const {
    auto text = TextQualifier("guid");
    return text ? ParseGuid(*text) : std::nullopt;
}

// Gives the object one value for each property, in class order, starting from the declared
// defaults. Get and Set index by that order without a further range check.
ObjectPtr Object::NewInstance(ClassPtr c) {
    auto o = std::make_shared<Object>();
    o->values.resize(c->properties.size());
    for (size_t i = 0; i < c->properties.size(); ++i) o->values[i] = c->properties[i].defaultValue;
    // The class pointer is moved last because the loop above still reads through it.
    o->cls = std::move(c);
    return o;
}

// Null means the class has no such property; a property without a value still yields a pointer.
const Value* Object::Get(std::string_view property) const {
    int i = cls->PropertyIndex(property);
    return i < 0 ? nullptr : &values[static_cast<size_t>(i)];
}

bool Object::Set(std::string_view property, Value v) {
    int i = cls->PropertyIndex(property);
    if (i < 0) return false;
    values[static_cast<size_t>(i)] = std::move(v);
    return true;
}

// Accepts 36 characters of hex groups split 8-4-4-4-12, with or without one pair of braces around
// them.
std::optional<GUID> ParseGuid(std::string_view t) {
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    // The length test runs first, which keeps the fixed hyphen positions within the text.
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    GUID g{};
    uint64_t v;
    if (!HexField(t.substr(0, 8), 8, &v)) return std::nullopt;
    g.Data1 = static_cast<ULONG>(v);
    if (!HexField(t.substr(9, 4), 4, &v)) return std::nullopt;
    g.Data2 = static_cast<USHORT>(v);
    if (!HexField(t.substr(14, 4), 4, &v)) return std::nullopt;
    g.Data3 = static_cast<USHORT>(v);
    // The last two groups are read byte by byte in text order. The first pair of bytes ends at 22,
    // and the next starts at 24 to step over the hyphen at 23.
    const std::string_view tail[] = {t.substr(19, 2), t.substr(21, 2), t.substr(24, 2), t.substr(26, 2),
                                     t.substr(28, 2), t.substr(30, 2), t.substr(32, 2), t.substr(34, 2)};
    for (int i = 0; i < 8; ++i) {
        if (!HexField(tail[i], 2, &v)) return std::nullopt;
        g.Data4[i] = static_cast<UCHAR>(v);
    }
    return g;
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters with its braces, and the terminator makes 39.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace wmi
