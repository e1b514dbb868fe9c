// IWbemClassObject: a local copy of a class or an instance, and the CIM
// value <-> VARIANT rules.

#include <cstring>
#include <limits>
#include <new>

#include "client_internal.h"
#include "wmi/block_codec.h"

namespace wmi::client {

namespace {

// Implements the COM object that stands for a WMI class or instance and converts its property
// values between the internal Value form and VARIANT. Get and Next read through ToVariant, Put
// writes through FromVariant, and both converters go by the property's declared CIM type, handling
// arrays one element at a time with the scalar helpers. An object's values stand in the same order
// as its class's properties, so one index serves both lists. Guard wraps the bodies that may throw
// and turns exceptions into HRESULTs. Next works only between BeginEnumeration and EndEnumeration.
BSTR Bstr(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// The VARIANT type of one element of a CIM type.
VARTYPE ElementVt(CimType t) {
    // Apart from uint8 and char16, integers of up to 32 bits share VT_I4, so a uint32 of
    // 4294967295 shows as -1. 64-bit integers become decimal text. ToVariant types its SAFEARRAY
    // by this result, so a new mapping also needs a case in Scalar and in ToVariant's slot switch.
    switch (t) {
    case CimType::UInt8: return VT_UI1;
    case CimType::SInt8: case CimType::UInt16: case CimType::SInt16: case CimType::UInt32: case CimType::SInt32:
        return VT_I4;
    case CimType::Char16: return VT_I2;
    case CimType::Real32: return VT_R4;
    case CimType::Real64: return VT_R8;
    case CimType::Boolean: return VT_BOOL;
    case CimType::Object: return VT_UNKNOWN;
    default: return VT_BSTR;  // strings, datetime, references, 64-bit integers
    }
}

// One scalar into a VARIANT of ElementVt(p.type); false for a value that
// does not fit the type (a corrupt object).
bool Scalar(const Property& p, const Value& v, VARIANT* out) {
    // The branches below go by the kind stored and then check it against the declared type. A null
    // or a nested array matches no branch and returns false, which leaves out as VT_EMPTY.
    VariantInit(out);
    const VARTYPE vt = ElementVt(p.type);
    if (auto* i = std::get_if<uint64_t>(&v.v)) {
        switch (vt) {
        case VT_UI1: out->vt = VT_UI1; out->bVal = static_cast<BYTE>(*i); return true;
        // A negative number stored sign-extended keeps its value here: -5 is 0xFFFFFFFFFFFFFFFB,
        // and its low 32 bits read as a LONG of -5.
        case VT_I4: out->vt = VT_I4; out->lVal = static_cast<LONG>(static_cast<uint32_t>(*i)); return true;
        case VT_I2: out->vt = VT_I2; out->iVal = static_cast<SHORT>(*i); return true;
        case VT_BSTR: {
            // The stored bits carry no sign of their own, so the type decides how they print: all
            // ones is "-1" for a sint64 and "18446744073709551615" for a uint64.
            const std::string text = IsSigned(p.type) ? std::to_string(static_cast<int64_t>(*i)) : std::to_string(*i);
            out->bstrVal = Bstr(nt::Widen(text));
            if (!out->bstrVal) throw std::bad_alloc();
            out->vt = VT_BSTR;
            return true;
        }
        default: return false;
        }
    }
    if (auto* d = std::get_if<double>(&v.v)) {
        if (vt == VT_R4) { out->vt = VT_R4; out->fltVal = static_cast<float>(*d); return true; }
        if (vt == VT_R8) { out->vt = VT_R8; out->dblVal = *d; return true; }
        return false;
    }
    if (auto* b = std::get_if<bool>(&v.v)) {
        if (vt != VT_BOOL) return false;
        out->vt = VT_BOOL;
        out->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    }
    if (auto* s = std::get_if<std::u16string>(&v.v)) {
        if (vt != VT_BSTR) return false;
        out->bstrVal = Bstr(*s);
        if (!out->bstrVal) throw std::bad_alloc();
        out->vt = VT_BSTR;
        return true;
    }
    if (auto* o = std::get_if<ObjectPtr>(&v.v)) {
        if (vt != VT_UNKNOWN || !*o) return false;
        out->vt = VT_UNKNOWN;
        out->punkVal = NewClassObject(*o);
        return true;
    }
    return false;
}

// An integer VARIANT's value, widened with its sign.
bool IntegerOf(const VARIANT* v, int64_t* s, bool* isUnsigned64) {
    *isUnsigned64 = false;
    switch (v->vt) {
    case VT_I1: *s = v->cVal; return true;
    case VT_UI1: *s = v->bVal; return true;
    case VT_I2: *s = v->iVal; return true;
    case VT_UI2: *s = v->uiVal; return true;
    case VT_I4: *s = v->lVal; return true;
    case VT_UI4: *s = v->ulVal; return true;
    case VT_INT: *s = v->intVal; return true;
    case VT_UINT: *s = v->uintVal; return true;
    case VT_I8: *s = v->llVal; return true;
    // A value of 2^63 or more turns negative in int64_t; the flag tells IntegerFrom that the top
    // bit is then magnitude and not a sign.
    case VT_UI8: *s = static_cast<int64_t>(v->ullVal); *isUnsigned64 = true; return true;
    default: return false;
    }
}

// The range of each integer type; a VT_I4 for a uint32 is taken as its
// bit pattern, since that is how a uint32 arrives.
HRESULT IntegerFrom(CimType t, const VARIANT* v, Value* out) {
    int64_t x = 0;
    bool u64 = false;
    if (v->vt == VT_BSTR) {
        // Text is taken for the 64-bit types only, which is the form Scalar gives them.
        if ((t != CimType::UInt64 && t != CimType::SInt64) || v->bstrVal == nullptr) return WBEM_E_TYPE_MISMATCH;
        const std::string text = nt::Narrow(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal)));
        if (text.empty()) return WBEM_E_TYPE_MISMATCH;
        try {
            size_t used = 0;
            if (t == CimType::UInt64) {
                // stoull accepts a minus sign and wraps, so "-1" would become
                // 18446744073709551615.
                if (text[0] == '-') return WBEM_E_TYPE_MISMATCH;
                uint64_t u = std::stoull(text, &used, 10);
                // stoull stops quietly at the first character it cannot use: "12x" gives 12 with
                // used at 2 of 3 characters, and is refused.
                if (used != text.size()) return WBEM_E_TYPE_MISMATCH;
                *out = Value::Int(u);
            } else {
                int64_t s = std::stoll(text, &used, 10);
                if (used != text.size()) return WBEM_E_TYPE_MISMATCH;
                *out = Value::Int(static_cast<uint64_t>(s));
            }
        } catch (const std::exception&) {
            return WBEM_E_TYPE_MISMATCH;
        }
        return WBEM_S_NO_ERROR;
    }
    if (!IntegerOf(v, &x, &u64)) return WBEM_E_TYPE_MISMATCH;
    int64_t lo = 0, hi = 0;
    switch (t) {
    case CimType::UInt8: lo = 0; hi = 255; break;
    case CimType::SInt8: lo = -128; hi = 127; break;
    case CimType::UInt16: case CimType::Char16: lo = 0; hi = 65535; break;
    case CimType::SInt16: lo = -32768; hi = 32767; break;
    case CimType::UInt32:
        lo = std::numeric_limits<int32_t>::min();
        hi = 0xFFFFFFFFll;
        // Only the signed 32-bit VARIANT types may bring a negative number, because Scalar hands
        // out a uint32 as VT_I4. A LONG of -1 becomes 4294967295 in the cast below, while a VT_I2
        // of -1 is refused.
        if (x < 0 && v->vt != VT_I4 && v->vt != VT_INT) return WBEM_E_TYPE_MISMATCH;
        x = static_cast<int64_t>(static_cast<uint32_t>(x));
        break;
    case CimType::SInt32: lo = std::numeric_limits<int32_t>::min(); hi = std::numeric_limits<int32_t>::max(); break;
    case CimType::UInt64:
        // A negative x has two meanings: with u64 set it is a value of 2^63 or more and is kept
        // bit for bit; without it, it is a true negative that a uint64 cannot hold.
        if (x < 0 && !u64) return WBEM_E_TYPE_MISMATCH;
        *out = Value::Int(static_cast<uint64_t>(x));
        return WBEM_S_NO_ERROR;
    case CimType::SInt64:
        if (u64 && x < 0) return WBEM_E_TYPE_MISMATCH;
        *out = Value::Int(static_cast<uint64_t>(x));
        return WBEM_S_NO_ERROR;
    default: return WBEM_E_TYPE_MISMATCH;
    }
    // A VT_UI8 is refused for the narrower types whatever its value. Otherwise the number counts
    // and not the VARIANT's width: a VT_I4 of 255 goes into a uint8, and 256 does not.
    if (u64 || x < lo || x > hi) return WBEM_E_TYPE_MISMATCH;
    *out = Value::Int(static_cast<uint64_t>(x));
    return WBEM_S_NO_ERROR;
}

// Converts one VARIANT to p's type without coercion between kinds: an integer given for a boolean
// or a real is a mismatch. FromVariant also calls it for each array element, so the length and
// class rules below hold inside arrays.
HRESULT ScalarFrom(const Property& p, const VARIANT* v, Value* out) {
    if (v->vt == VT_NULL || v->vt == VT_EMPTY) {
        *out = Value::Null();
        return WBEM_S_NO_ERROR;
    }
    switch (p.type) {
    case CimType::String: case CimType::DateTime: case CimType::Reference: {
        if (v->vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
        // Automation treats a null BSTR as an empty string, so it is stored as one and not as
        // null.
        std::u16string s = v->bstrVal ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : std::u16string();
        // With both qualifiers present, the smaller limit wins; a negative one is ignored. Length
        // counts UTF-16 units: under a limit of 4, "abcd" passes and "abcde" returns
        // WBEM_E_INVALID_PARAMETER.
        for (const char* q : {"MaxLen", "max"})
            if (auto m = p.IntQualifier(q); m && *m >= 0 && s.size() > static_cast<size_t>(*m))
                return WBEM_E_INVALID_PARAMETER;
        *out = Value::Str(std::move(s));
        return WBEM_S_NO_ERROR;
    }
    case CimType::Boolean:
        if (v->vt != VT_BOOL) return WBEM_E_TYPE_MISMATCH;
        *out = Value::Bool(v->boolVal != VARIANT_FALSE);
        return WBEM_S_NO_ERROR;
    case CimType::Real32: case CimType::Real64:
        if (v->vt == VT_R4) *out = Value{static_cast<double>(v->fltVal)};
        else if (v->vt == VT_R8) *out = Value{v->dblVal};
        else return WBEM_E_TYPE_MISMATCH;
        return WBEM_S_NO_ERROR;
    case CimType::Object: {
        if (v->vt != VT_UNKNOWN || v->punkVal == nullptr) return WBEM_E_TYPE_MISMATCH;
        com::ComPtr<IWbemClassObject> o;
        if (FAILED(v->punkVal->QueryInterface(IID_IWbemClassObject, o.PutVoid()))) return WBEM_E_TYPE_MISMATCH;
        ObjectPtr data = ObjectOf(o.Get());
        // ObjectOf gives null for an IWbemClassObject of another implementation, so that is
        // refused here together with class definitions. Only an instance can be embedded.
        if (!data || data->isClass) return WBEM_E_TYPE_MISMATCH;
        // Apart from case the name must be the same, so an instance of a derived class is refused.
        // A property without an objectClass takes an instance of any class.
        if (!p.objectClass.empty() && !EqualNoCase(p.objectClass, data->cls->name)) return WBEM_E_TYPE_MISMATCH;
        // Objects are values: the property keeps its own copy.
        *out = Value::Obj(std::make_shared<Object>(*data));
        return WBEM_S_NO_ERROR;
    }
    default:
        return IntegerFrom(p.type, v, out);
    }
}

std::string Quote(std::u16string_view s) {
    std::string r = "\"";
    for (char c : nt::Narrow(s)) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

// The stored kind selects the text; the declared type matters only for an integer's sign. An
// embedded object goes back into ObjectText, so the two recurse as deep as objects are nested.
std::string ScalarText(const Property& p, const Value& v, int indent) {
    struct V {
        const Property& p;
        int indent;
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(uint64_t x) const {
            if (!IsSigned(p.type)) return std::to_string(x);
            const size_t n = ScalarSize(p.type);
            int64_t s = static_cast<int64_t>(x);
            // Extends the sign when only the type's own bytes are filled: in a one-byte type 0xFB
            // has bit 7 set and becomes -5. An already extended value does not change. The n < 8
            // test keeps the shift below 64, where it would be undefined.
            if (n < 8 && ((x >> (8 * n - 1)) & 1)) s = static_cast<int64_t>(x | (~0ull << (8 * n)));
            return std::to_string(s);
        }
        std::string operator()(double d) const { return std::to_string(d); }
        std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
        std::string operator()(const std::u16string& s) const { return Quote(s); }
        std::string operator()(const ObjectPtr& o) const { return o ? ObjectText(*o, indent) : "NULL"; }
        std::string operator()(const Value::Array&) const { return "{}"; }
    };
    return std::visit(V{p, indent}, v.v);
}

}  // namespace

// Null is answered before the array test, so a null array is VT_NULL while an array without
// elements is an empty SAFEARRAY. What out held before is overwritten without being cleared; on
// success the caller owns the new content.
HRESULT ToVariant(const Property& p, const Value& v, VARIANT* out) {
    VariantInit(out);
    if (v.IsNull()) {
        out->vt = VT_NULL;
        return WBEM_S_NO_ERROR;
    }
    if (!p.array) return Scalar(p, v, out) ? WBEM_S_NO_ERROR : WBEM_E_TYPE_MISMATCH;
    const auto* a = std::get_if<Value::Array>(&v.v);
    if (!a) return WBEM_E_TYPE_MISMATCH;
    const VARTYPE vt = ElementVt(p.type);
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(a->size()));
    if (!sa) return WBEM_E_OUT_OF_MEMORY;
    for (LONG i = 0; i < static_cast<LONG>(a->size()); ++i) {
        VARIANT e;
        // Scalar takes no null, so a single null element fails the whole array. Destroying the
        // array also frees the strings and releases the objects already stored in it.
        if (!Scalar(p, (*a)[static_cast<size_t>(i)], &e)) {
            SafeArrayDestroy(sa);
            return WBEM_E_TYPE_MISMATCH;
        }
        void* slot = nullptr;
        SafeArrayPtrOfIndex(sa, &i, &slot);
        // The element's storage takes over what the scalar VARIANT holds.
        switch (vt) {
        case VT_UI1: *static_cast<BYTE*>(slot) = e.bVal; break;
        case VT_I2: *static_cast<SHORT*>(slot) = e.iVal; break;
        case VT_I4: *static_cast<LONG*>(slot) = e.lVal; break;
        case VT_R4: *static_cast<FLOAT*>(slot) = e.fltVal; break;
        case VT_R8: *static_cast<DOUBLE*>(slot) = e.dblVal; break;
        case VT_BOOL: *static_cast<VARIANT_BOOL*>(slot) = e.boolVal; break;
        case VT_BSTR: *static_cast<BSTR*>(slot) = e.bstrVal; break;
        case VT_UNKNOWN: *static_cast<IUnknown**>(slot) = e.punkVal; break;
        default: break;
        }
    }
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = sa;
    return WBEM_S_NO_ERROR;
}

// A null pointer, VT_NULL and VT_EMPTY all store null, for array properties too. out is written
// only on success, which lets Put keep the old value after a failure.
HRESULT FromVariant(const Property& p, const VARIANT* in, Value* out) {
    if (in == nullptr || in->vt == VT_NULL || in->vt == VT_EMPTY) {
        *out = Value::Null();
        return WBEM_S_NO_ERROR;
    }
    const bool isArray = (in->vt & VT_ARRAY) != 0;
    // A scalar is not wrapped into a one-element array, nor an array unwrapped. By-reference
    // VARIANTs are refused because the code below reads the value fields directly.
    if (isArray != p.array || (in->vt & VT_BYREF)) return WBEM_E_TYPE_MISMATCH;
    if (!isArray) return ScalarFrom(p, in, out);
    SAFEARRAY* sa = in->parray;
    if (sa == nullptr || SafeArrayGetDim(sa) != 1) return WBEM_E_TYPE_MISMATCH;
    const VARTYPE vt = static_cast<VARTYPE>(in->vt & VT_TYPEMASK);
    // The bounds are read from the array because they need not start at 0. With no elements the
    // upper bound lies below the lower one, the loop is skipped, and the result is an empty array
    // rather than null.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    Value::Array a;
    for (LONG i = lo; i <= hi; ++i) {
        void* slot = nullptr;
        if (FAILED(SafeArrayPtrOfIndex(sa, &i, &slot))) return WBEM_E_TYPE_MISMATCH;
        VARIANT e;
        VariantInit(&e);
        e.vt = vt;
        switch (vt) {
        case VT_UI1: e.bVal = *static_cast<BYTE*>(slot); break;
        case VT_I1: e.cVal = *static_cast<CHAR*>(slot); break;
        case VT_I2: e.iVal = *static_cast<SHORT*>(slot); break;
        case VT_UI2: e.uiVal = *static_cast<USHORT*>(slot); break;
        case VT_I4: case VT_INT: e.lVal = *static_cast<LONG*>(slot); break;
        case VT_UI4: case VT_UINT: e.ulVal = *static_cast<ULONG*>(slot); break;
        case VT_I8: e.llVal = *static_cast<LONGLONG*>(slot); break;
        case VT_UI8: e.ullVal = *static_cast<ULONGLONG*>(slot); break;
        case VT_R4: e.fltVal = *static_cast<FLOAT*>(slot); break;
        case VT_R8: e.dblVal = *static_cast<DOUBLE*>(slot); break;
        case VT_BOOL: e.boolVal = *static_cast<VARIANT_BOOL*>(slot); break;
        case VT_BSTR: e.bstrVal = *static_cast<BSTR*>(slot); break;
        case VT_UNKNOWN: e.punkVal = *static_cast<IUnknown**>(slot); break;
        default: return WBEM_E_TYPE_MISMATCH;
        }
        Value x;
        HRESULT hr = ScalarFrom(p, &e, &x);  // e borrows the array's element; nothing to clear
        if (FAILED(hr)) return hr;
        a.push_back(std::move(x));
    }
    *out = Value::Arr(std::move(a));
    return WBEM_S_NO_ERROR;
}

// The first line gets no padding, because for an embedded object it continues the parent's "name =
// ". Properties print in class order, and null ones appear as NULL.
std::string ObjectText(const Object& o, int indent) {
    const std::string pad(static_cast<size_t>(indent), '\t');
    std::string t = (o.isClass ? "class " : "instance of ") + o.cls->name + "\n" + pad + "{\n";
    for (size_t i = 0; i < o.cls->properties.size(); ++i) {
        const Property& p = o.cls->properties[i];
        const Value& v = o.values[i];
        t += pad + "\t" + p.name + " = ";
        if (const auto* a = std::get_if<Value::Array>(&v.v)) {
            t += "{";
            for (size_t k = 0; k < a->size(); ++k) t += (k ? ", " : "") + ScalarText(p, (*a)[k], indent + 1);
            t += "}";
        } else {
            t += ScalarText(p, v, indent + 1);
        }
        t += ";\n";
    }
    // Only the outermost object adds its own semicolon; a nested one gets it from the property
    // line that holds it.
    return t + pad + "}" + (indent ? "" : ";\n");
}

namespace {
// Answered only by this module's objects, so that an object handed in by a
// caller is known to be one before its data is used.
constexpr IID kIidClassObject = {0x7F1C2A90, 0x44B1, 0x4C8E, {0x9A, 0x5D, 0x21, 0x6B, 0x0E, 0x3C, 0x77, 0x10}};
}  // namespace

// The pointer must be a ClassObject pointer when it becomes void*, because ObjectOf casts it back
// to exactly that type and a base pointer may have another address.
void* ClassObject::QueryOther(REFIID iid) { return iid == kIidClassObject ? this : nullptr; }

IWbemClassObject* NewClassObject(ObjectPtr object) { return new ClassObject(std::move(object)); }

// Returns the data behind an interface pointer, or null for a null pointer or an object that does
// not answer the private IID.
ObjectPtr ObjectOf(IWbemClassObject* object) {
    if (object == nullptr) return nullptr;
    void* self = nullptr;
    if (FAILED(object->QueryInterface(kIidClassObject, &self)) || self == nullptr) return nullptr;
    ClassObject* o = static_cast<ClassObject*>(self);
    ObjectPtr data = o->Data();
    // Gives back the reference taken by QueryInterface; data keeps the object's content alive by
    // itself.
    o->Release();
    return data;
}

// No C++ exception may cross a COM call, so the methods run their bodies through this. bad_alloc
// is caught first because it also derives from std::exception and would otherwise be reported as
// WBEM_E_FAILED.
template <typename F>
HRESULT Guard(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return WBEM_E_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return WBEM_E_FAILED;
    }
}

// This and the other unsupported methods leave their out parameters unwritten, so a caller must
// test the HRESULT before using them.
HRESULT ClassObject::GetQualifierSet(IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }

// Each out parameter is optional. With all of them null the call only tells whether the property
// exists, and type alone can be asked for without converting the value.
HRESULT ClassObject::Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
        const std::string n = nt::Narrow(name);
        if (flavor) *flavor = 0;
        // The class name is no entry in the property list, so it is answered before the lookup,
        // for classes and instances alike.
        if (EqualNoCase(n, "__CLASS")) {
            if (type) *type = CIM_STRING;
            if (value) {
                VariantInit(value);
                value->bstrVal = Bstr(nt::Widen(object_->cls->name));
                value->vt = VT_BSTR;
            }
            return WBEM_S_NO_ERROR;
        }
        const int i = object_->cls->PropertyIndex(n);
        if (i < 0) return WBEM_E_NOT_FOUND;
        const Property& p = object_->cls->properties[static_cast<size_t>(i)];
        if (type) *type = static_cast<CIMTYPE>(p.CimTypeWithFlags());
        return value ? ToVariant(p, object_->values[static_cast<size_t>(i)], value) : WBEM_S_NO_ERROR;
    });
}

// A null value pointer sets the property to null. The converted value is stored only after
// FromVariant succeeds, so a failed Put changes nothing.
HRESULT ClassObject::Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE type) {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
        const int i = object_->cls->PropertyIndex(nt::Narrow(name));
        if (i < 0) return WBEM_E_NOT_FOUND;
        const Property& p = object_->cls->properties[static_cast<size_t>(i)];
        // A type of 0 means the caller makes no claim. Any other must equal the full CIM type with
        // its flags, so the element type alone is not enough for an array.
        if (type != 0 && static_cast<uint32_t>(type) != p.CimTypeWithFlags()) return WBEM_E_TYPE_MISMATCH;
        Value v;
        HRESULT hr = FromVariant(p, value, &v);
        if (FAILED(hr)) return hr;
        object_->values[static_cast<size_t>(i)] = std::move(v);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassObject::Delete(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }

HRESULT ClassObject::GetNames(LPCWSTR qualifierName, LONG flags, VARIANT*, SAFEARRAY** names) {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    *names = nullptr;
    return Guard([&] {
        const std::string q = qualifierName ? nt::Narrow(qualifierName) : std::string();
        std::vector<std::u16string> list;
        for (const auto& p : object_->cls->properties) {
            if ((flags & WBEM_FLAG_KEYS_ONLY) && !p.Has("key")) continue;
            // The low two bits of flags hold the qualifier condition, which counts only when a
            // name is given. With "key" and WBEM_FLAG_ONLY_IF_FALSE, the list holds the properties
            // that are not keys. No match gives an empty array, not an error.
            if (!q.empty() && (flags & 3) == WBEM_FLAG_ONLY_IF_TRUE && !p.Has(q)) continue;
            if (!q.empty() && (flags & 3) == WBEM_FLAG_ONLY_IF_FALSE && p.Has(q)) continue;
            list.push_back(nt::Widen(p.name));
        }
        SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
        if (!sa) return WBEM_E_OUT_OF_MEMORY;
        for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
            void* slot = nullptr;
            SafeArrayPtrOfIndex(sa, &i, &slot);
            *static_cast<BSTR*>(slot) = Bstr(list[static_cast<size_t>(i)]);
        }
        *names = sa;
        return WBEM_S_NO_ERROR;
    });
}

// May be called again at any time to start over from the first property.
HRESULT ClassObject::BeginEnumeration(LONG) {
    enumAt_ = 0;
    enumerating_ = true;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::Next(LONG, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) {
    if (!enumerating_) return WBEM_E_INVALID_OPERATION;
    // WBEM_S_NO_MORE_DATA is a success code, so a loop that tests only for failure would not stop
    // here.
    if (enumAt_ >= object_->cls->properties.size()) return WBEM_S_NO_MORE_DATA;
    return Guard([&] {
        // The position moves before the conversion, so a property that fails is passed over and
        // the following call goes on with the one after it.
        const size_t i = enumAt_++;
        const Property& p = object_->cls->properties[i];
        if (type) *type = static_cast<CIMTYPE>(p.CimTypeWithFlags());
        if (flavor) *flavor = 0;
        if (value) {
            HRESULT hr = ToVariant(p, object_->values[i], value);
            if (FAILED(hr)) return hr;
        }
        // The name is allocated last, so a failed conversion leaves no string for the caller to
        // free.
        if (name) *name = Bstr(nt::Widen(p.name));
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassObject::EndEnumeration() {
    enumerating_ = false;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }

// The copy has its own list of values, so a later Put on it leaves this object's list alone.
HRESULT ClassObject::Clone(IWbemClassObject** copy) {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
        *copy = NewClassObject(std::make_shared<wmi::Object>(*object_));
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassObject::GetObjectText(LONG, BSTR* text) {
    if (text == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
        *text = Bstr(nt::Widen(ObjectText(*object_)));
        return *text ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    });
}

HRESULT ClassObject::SpawnDerivedClass(LONG, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }

HRESULT ClassObject::SpawnInstance(LONG, IWbemClassObject** instance) {
    if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    *instance = nullptr;
    // Only a class can be instantiated. The signatures from GetMethod pass this test because they
    // are marked as classes there.
    if (!object_->isClass) return WBEM_E_INVALID_OPERATION;
    return Guard([&] {
        *instance = NewClassObject(wmi::Object::NewInstance(object_->cls));
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassObject::CompareTo(LONG, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetPropertyOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::InheritsFrom(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }

// Both results are cleared first. Success with a null signature means the method has no parameters
// in that direction.
HRESULT ClassObject::GetMethod(LPCWSTR name, LONG, IWbemClassObject** inSignature, IWbemClassObject** outSignature) {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (inSignature) *inSignature = nullptr;
    if (outSignature) *outSignature = nullptr;
    return Guard([&] {
        const Method* m = object_->cls->FindMethod(nt::Narrow(name));
        if (!m) return WBEM_E_NOT_FOUND;
        auto signature = [&](bool in) -> IWbemClassObject* {
            auto c = std::make_shared<const Class>(ParameterClass(*m, in, "__PARAMETERS"));
            if (c->properties.empty()) return nullptr;
            auto o = wmi::Object::NewInstance(c);
            // Marks the object as a class, so that the caller can use SpawnInstance on it to get a
            // parameter object to fill in.
            o->isClass = true;
            return NewClassObject(o);
        };
        if (inSignature) *inSignature = signature(true);
        if (outSignature) *outSignature = signature(false);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassObject::PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::DeleteMethod(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }
// Methods cannot be listed; GetMethod finds one whose name the caller already knows.
HRESULT ClassObject::BeginMethodEnumeration(LONG) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::EndMethodEnumeration() { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetMethodOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }

}  // namespace wmi::client
