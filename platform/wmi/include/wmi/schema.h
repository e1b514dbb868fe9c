// Classes and objects of the WMI service: what MOF text declares, and the
// values an instance carries.
//
// A class is parsed once from MOF and shared (immutable) by every object of
// it. Names of classes, properties, methods and qualifiers compare without
// regard to case, as WMI's do. A value is kept in its CIM type's widest
// form (integers as 64-bit patterns, strings as UTF-16) and turned into a
// VARIANT only at the client's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nt/ntdef.h"

namespace wmi {

// CIM types with their Windows CIMTYPE numbers.
enum class CimType : uint16_t {
    SInt16 = 2,
    SInt32 = 3,
    Real32 = 4,
    Real64 = 5,
    String = 8,
    Boolean = 11,
    Object = 13,
    SInt8 = 16,
    UInt8 = 17,
    UInt16 = 18,
    UInt32 = 19,
    SInt64 = 20,
    UInt64 = 21,
    DateTime = 101,
    Reference = 102,
    Char16 = 103,
};
constexpr uint32_t kCimFlagArray = 0x2000;

bool EqualNoCase(std::string_view a, std::string_view b);
// "uint32" -> CimType::UInt32; nullopt for a name that is not a CIM type.
std::optional<CimType> CimTypeFromName(std::string_view name);
const char* CimTypeName(CimType t);
bool IsInteger(CimType t);
bool IsSigned(CimType t);
// Bytes of a scalar in a data block (0 for strings and objects).
size_t ScalarSize(CimType t);

struct Object;
using ObjectPtr = std::shared_ptr<Object>;

// A property value. Integers keep their bit pattern in `uint64_t` (a sint8
// of -1 is 0xFFFF...FF), reals in `double`.
struct Value {
    using Array = std::vector<Value>;
    std::variant<std::monostate, uint64_t, double, bool, std::u16string, ObjectPtr, Array> v;

    bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
    static Value Null() { return {}; }
    static Value Int(uint64_t x) { return Value{x}; }
    static Value Bool(bool b) { return Value{b}; }
    static Value Str(std::u16string s) { return Value{std::move(s)}; }
    static Value Obj(ObjectPtr o) { return Value{std::move(o)}; }
    static Value Arr(Array a) { return Value{std::move(a)}; }
};

// A qualifier's value: flag qualifiers (read, key) are `true`.
struct Qualifier {
    std::string name;
    std::variant<bool, int64_t, std::string, std::vector<std::string>> value;

    std::optional<int64_t> Int() const;
    std::optional<std::string> Text() const;
};

struct Qualified {
    std::vector<Qualifier> qualifiers;

    const Qualifier* Find(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    std::optional<int64_t> IntQualifier(std::string_view name) const;
    std::optional<std::string> TextQualifier(std::string_view name) const;
};

struct Property : Qualified {
    std::string name;
    CimType type = CimType::UInt32;
    bool array = false;
    std::optional<uint32_t> fixedCount;  // "uint8 X[8]"
    std::string objectClass;             // "object:NAME" or an embedded class type
    Value defaultValue;

    uint32_t CimTypeWithFlags() const { return static_cast<uint32_t>(type) | (array ? kCimFlagArray : 0); }
};

struct Parameter : Property {
    bool in = false;
    bool out = false;
    std::optional<uint32_t> id;  // ID(n)
};

struct Method : Qualified {
    std::string name;
    std::optional<CimType> returnType;  // nullopt: void
    std::vector<Parameter> parameters;
};

struct Class : Qualified {
    std::string name;
    std::string superclass;
    std::string ns;  // the namespace it was compiled into
    std::vector<Property> properties;
    std::vector<Method> methods;
    // The data-block order of the properties (WmiDataId), set by Seal();
    // a class built by hand without it has the order worked out on use.
    std::vector<size_t> dataLayout;
    bool sealed = false;

    // Fixes dataLayout once the properties are final.
    void Seal();

    // Index of a property by name (any case); -1 when absent.
    int PropertyIndex(std::string_view name) const;
    const Method* FindMethod(std::string_view name) const;
    // The class's guid qualifier, parsed (with or without braces).
    std::optional<GUID> Guid() const;
};
using ClassPtr = std::shared_ptr<const Class>;

// An instance (or, with `isClass`, the class object that GetObject and
// SpawnInstance start from). `values` follows `cls->properties`.
struct Object {
    ClassPtr cls;
    std::vector<Value> values;
    bool isClass = false;

    static ObjectPtr NewInstance(ClassPtr c);
    const Value* Get(std::string_view property) const;
    // False when the class has no such property.
    bool Set(std::string_view property, Value v);
};

// "{9313A070-A286-43fb-A307-A441FDB79B91}" or the same without braces.
std::optional<GUID> ParseGuid(std::string_view text);
std::string GuidText(const GUID& g);  // upper case, with braces

}  // namespace wmi
