// JSON forms of classes and objects.

#include "wmi/wire.h"

#include <algorithm>
#include <stdexcept>

namespace wmi {

namespace {

// No kernel block is larger than this; a packed one that says otherwise is refused.
constexpr size_t kMaxBlock = 16u * 1024 * 1024;

// Writes each qualifier as a two-element array, [name, value]. The JSON type of the value is the
// only record of which alternative the variant held, and QualifiersFromJson picks the alternative
// back from it.
Json QualifiersToJson(const Qualified& q) {
    Json a = Json::array();
    for (const auto& x : q.qualifiers) {
        Json v;
        std::visit([&](const auto& val) { v = val; }, x.value);
        a.push_back({x.name, v});
    }
    return a;
}

// Appends to q's list without clearing it first. Whatever is not a boolean, an integer or a string
// must be a list of strings; null or a fraction makes the last get throw.
void QualifiersFromJson(const Json& a, Qualified* q) {
    for (const auto& x : a) {
        Qualifier k;
        k.name = x.at(0).get<std::string>();
        const Json& v = x.at(1);
        if (v.is_boolean()) k.value = v.get<bool>();
        else if (v.is_number_integer()) k.value = v.get<int64_t>();
        else if (v.is_string()) k.value = v.get<std::string>();
        else k.value = v.get<std::vector<std::string>>();
        q->qualifiers.push_back(std::move(k));
    }
}

// The type goes out as the number of its enumerator, so writer and reader must agree on CimType's
// numbering. Count, class and default are left out when unset, and PropertyFromJson takes a
// missing key as unset.
Json PropertyToJson(const Property& p) {
    Json j = {{"name", p.name}, {"type", static_cast<int>(p.type)}, {"array", p.array}, {"q", QualifiersToJson(p)}};
    if (p.fixedCount) j["count"] = *p.fixedCount;
    if (!p.objectClass.empty()) j["class"] = p.objectClass;
    if (!p.defaultValue.IsNull()) j["default"] = ValueToJson(p.defaultValue);
    return j;
}

void PropertyFromJson(const Json& j, Property* p) {
    p->name = j.at("name").get<std::string>();
    p->type = static_cast<CimType>(j.at("type").get<int>());
    p->array = j.at("array").get<bool>();
    QualifiersFromJson(j.at("q"), p);
    if (j.contains("count")) p->fixedCount = j["count"].get<uint32_t>();
    if (j.contains("class")) p->objectClass = j["class"].get<std::string>();
    // Comes after type and array, because ValueFromJson reads both from p to choose the form. No
    // resolver is passed, so a default that is an embedded object throws as an unknown class;
    // scalars and arrays of scalars need none.
    if (j.contains("default")) p->defaultValue = ValueFromJson(j["default"], *p, nullptr);
}

// Converts one element by the declared type and ignores p.array; ValueFromJson deals with arrays.
// JSON of the wrong kind, such as text for a Boolean, makes get throw.
Value Scalar(const Json& j, const Property& p, const ClassResolver& resolve) {
    if (j.is_null()) return Value::Null();
    switch (p.type) {
    case CimType::String:
    case CimType::DateTime:
    case CimType::Reference:
        return Value::Str(nt::Widen(j.get<std::string>()));
    case CimType::Boolean:
        return Value::Bool(j.get<bool>());
    case CimType::Real32:
    case CimType::Real64:
        return Value{j.get<double>()};
    case CimType::Object:
        return Value::Obj(ObjectFromJson(j, resolve));
    default:
        if (j.is_number_unsigned()) return Value::Int(j.get<uint64_t>());
        // A negative number is kept as its 64-bit two's complement: -5 becomes 0xFFFFFFFFFFFFFFFB.
        return Value::Int(static_cast<uint64_t>(j.get<int64_t>()));
    }
}

}  // namespace

// Properties keep their order in the array. That order matters, because ObjectToJson writes values
// by position without names and ObjectFromJson matches them to the class the same way.
Json ClassToJson(const Class& c) {
    Json props = Json::array(), methods = Json::array();
    for (const auto& p : c.properties) props.push_back(PropertyToJson(p));
    for (const auto& m : c.methods) {
        Json params = Json::array();
        for (const auto& a : m.parameters) {
            Json pj = PropertyToJson(a);
            pj["in"] = a.in;
            pj["out"] = a.out;
            // An id of zero is still written, because the test is whether an id is present and not
            // what it is.
            if (a.id) pj["id"] = *a.id;
            params.push_back(std::move(pj));
        }
        Json mj = {{"name", m.name}, {"q", QualifiersToJson(m)}, {"params", std::move(params)}};
        if (m.returnType) mj["ret"] = static_cast<int>(*m.returnType);
        methods.push_back(std::move(mj));
    }
    return {{"name", c.name}, {"super", c.superclass}, {"ns", c.ns}, {"q", QualifiersToJson(c)},
            {"props", std::move(props)}, {"methods", std::move(methods)}};
}

Class ClassFromJson(const Json& j) {
    Class c;
    c.name = j.at("name").get<std::string>();
    c.superclass = j.at("super").get<std::string>();
    c.ns = j.at("ns").get<std::string>();
    QualifiersFromJson(j.at("q"), &c);
    for (const auto& pj : j.at("props")) {
        Property p;
        PropertyFromJson(pj, &p);
        c.properties.push_back(std::move(p));
    }
    for (const auto& mj : j.at("methods")) {
        Method m;
        m.name = mj.at("name").get<std::string>();
        QualifiersFromJson(mj.at("q"), &m);
        if (mj.contains("ret")) m.returnType = static_cast<CimType>(mj["ret"].get<int>());
        for (const auto& pj : mj.at("params")) {
            Parameter a;
            PropertyFromJson(pj, &a);
            a.in = pj.at("in").get<bool>();
            a.out = pj.at("out").get<bool>();
            if (pj.contains("id")) a.id = pj["id"].get<uint32_t>();
            m.parameters.push_back(std::move(a));
        }
        c.methods.push_back(std::move(m));
    }
    // Seal comes last, when the qualifiers, properties and methods are all in place.
    c.Seal();
    return c;
}

// Integers leave unsigned whatever their CIM type, so a sint8 of -5 is written as
// 18446744073709551611 and Scalar's unsigned branch restores the same bits. A null value and an
// empty object pointer both become JSON null and can't be told apart afterwards.
Json ValueToJson(const Value& v) {
    struct V {
        Json operator()(std::monostate) const { return nullptr; }
        Json operator()(uint64_t x) const { return x; }
        Json operator()(double x) const { return x; }
        Json operator()(bool x) const { return x; }
        Json operator()(const std::u16string& s) const { return nt::Narrow(s); }
        Json operator()(const ObjectPtr& o) const { return o ? ObjectToJson(*o) : Json(nullptr); }
        Json operator()(const Value::Array& a) const {
            Json r = Json::array();
            for (const auto& e : a) r.push_back(ValueToJson(e));
            return r;
        }
    };
    return std::visit(V{}, v.v);
}

// Null is accepted for an array property too and gives a null value, not an empty array. A null
// inside an array stays as a null element.
Value ValueFromJson(const Json& j, const Property& p, const ClassResolver& resolve) {
    if (j.is_null()) return Value::Null();
    if (!p.array) return Scalar(j, p, resolve);
    if (!j.is_array()) throw std::runtime_error(p.name + " is not an array");
    Value::Array a;
    a.reserve(j.size());
    for (const auto& e : j) a.push_back(Scalar(e, p, resolve));
    return Value::Arr(std::move(a));
}

// Needs o.cls to be set. The class name and the order of its properties are all a reader has to
// put names to the values, so both ends need the same definition of the class.
Json ObjectToJson(const Object& o) {
    Json values = Json::array();
    for (const auto& v : o.values) values.push_back(ValueToJson(v));
    Json j = {{"class", o.cls->name}, {"values", std::move(values)}};
    if (o.isClass) j["isClass"] = true;
    return j;
}

// Reads both object forms: the array that BlockObjectToJson writes and the keyed one from
// ObjectToJson. Bad input throws instead of giving a null pointer, and an empty resolver acts like
// one that knows no class.
ObjectPtr ObjectFromJson(const Json& j, const ClassResolver& resolve) {
    if (j.is_array()) {
        // A kernel provider's instance: [class, instance name, packed block].
        if (j.size() != 3 || !j[0].is_string() || !j[1].is_string() || !j[2].is_binary())
            throw std::runtime_error("a block object is malformed");
        const std::string& name = j[0].get_ref<const std::string&>();
        ClassPtr c = resolve ? resolve(name) : nullptr;
        if (!c) throw std::runtime_error("unknown class " + name);
        std::vector<uint8_t> bytes;
        if (!UnpackBlock(j[2].get_binary(), kMaxBlock, &bytes))
            throw std::runtime_error("a packed block of " + name + " is malformed");
        ObjectPtr o;
        std::string error;
        // The instance name comes from the second array element and is handed to the decoder
        // beside the block's bytes. The decoder reports failure by its result and a text, which
        // becomes an exception here like the other errors.
        if (!DecodeBlock(*c, c, bytes, resolve, nt::Widen(j[1].get_ref<const std::string&>()), &o, &error))
            throw std::runtime_error(error);
        return o;
    }
    const std::string name = j.at("class").get<std::string>();
    ClassPtr c = resolve ? resolve(name) : nullptr;
    if (!c) throw std::runtime_error("unknown class " + name);
    auto o = Object::NewInstance(c);
    const Json& values = j.at("values");
    // The counts must match exactly, since the loop below indexes values and properties with the
    // same i.
    if (!values.is_array() || values.size() != c->properties.size())
        throw std::runtime_error("the values do not fit class " + name);
    // Embedded objects come back into this function through ValueFromJson and Scalar, with the
    // same resolver.
    for (size_t i = 0; i < values.size(); ++i) o->values[i] = ValueFromJson(values[i], c->properties[i], resolve);
    o->isClass = j.value("isClass", false);
    return o;
}

Json BlockObjectToJson(const std::string& className, std::u16string_view instanceName, const std::vector<uint8_t>& block) {
    // A three-element array, not an object: batches hold many of them.
    Json j = Json::array();
    j.push_back(className);
    j.push_back(nt::Narrow(instanceName));
    // ObjectFromJson insists on a binary element here. Plain JSON text has no such type, so this
    // form must travel in a binary encoding such as CBOR or MessagePack.
    j.push_back(Json::binary(PackBlock(block)));
    return j;
}

namespace {

// Writes seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. The loop runs at least once, so zero is written as one 0 byte.
void PutLength(std::vector<uint8_t>* out, size_t n) {
    do {
        uint8_t b = n & 0x7F;
        n >>= 7;
        out->push_back(static_cast<uint8_t>(b | (n ? 0x80 : 0)));
    } while (n);
}

bool GetLength(std::span<const uint8_t> in, size_t* at, size_t* n) {
    *n = 0;
    // At most five bytes, 35 bits, are read. Input that ends early fails, and so does a fifth byte
    // that still has its high bit set. The position has moved even on failure, so a caller must
    // then give up.
    for (int shift = 0; shift < 35; shift += 7) {
        if (*at >= in.size()) return false;
        const uint8_t b = in[(*at)++];
        *n |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace

// Writes repeated groups of a literal length, the literal bytes and a count of zeros.
// {1,0,0,2,0,0,0,0,0,3} becomes 4,1,0,0,2,5 and then 1,3,0: the two inner zeros stay in the
// literal and the five are only counted. An empty block gives empty output.
std::vector<uint8_t> PackBlock(std::span<const uint8_t> block) {
    std::vector<uint8_t> out;
    out.reserve(block.size() / 2 + 16);
    const size_t n = block.size();
    size_t literal = 0;  // where the literal not yet written starts
    size_t i = 0;
    while (i < n) {
        if (block[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && block[j] == 0) ++j;
        // A run shorter than 4 costs more to name than to copy, unless it
        // ends the block.
        if (j - i >= 4 || j == n) {
            PutLength(&out, i - literal);
            out.insert(out.end(), block.begin() + static_cast<long>(literal), block.begin() + static_cast<long>(i));
            PutLength(&out, j - i);
            literal = j;
        }
        // After a short run literal has not moved, so the skipped zeros go out with the next
        // literal.
        i = j;
    }
    // Reached with bytes left only when the block does not end in zeros. The closing count of 0 is
    // needed, because UnpackBlock expects a zero count after every literal and fails without one.
    if (literal < n) {
        PutLength(&out, n - literal);
        out.insert(out.end(), block.begin() + static_cast<long>(literal), block.end());
        PutLength(&out, 0);
    }
    return out;
}

// Reverses PackBlock and refuses any result longer than limit. On failure out may hold the part
// already unpacked, so use it only when the result is true.
bool UnpackBlock(std::span<const uint8_t> packed, size_t limit, std::vector<uint8_t>* out) {
    out->clear();
    size_t at = 0;
    while (at < packed.size()) {
        size_t lit, zeros;
        // GetLength runs first because it moves at past the length. The sizes are compared by
        // subtraction, which can't wrap: at never passes the end of packed and out never grows
        // past limit. A sum with a huge length could wrap.
        if (!GetLength(packed, &at, &lit) || lit > packed.size() - at || lit > limit - out->size()) return false;
        out->insert(out->end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + lit));
        at += lit;
        if (!GetLength(packed, &at, &zeros) || zeros > limit - out->size()) return false;
        out->resize(out->size() + zeros, 0);
    }
    return true;
}

}  // namespace wmi
