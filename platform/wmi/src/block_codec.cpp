// Block decoding and encoding, one item at a time, with bounds checked.

#include "wmi/block_codec.h"

#include <algorithm>
#include <cstring>

namespace wmi {

namespace {

// Embedded objects nest only as deep as a MOF can sensibly declare them; a
// class that embeds itself must not recurse forever.
constexpr int kMaxDepth = 8;

// Thrown from any depth of the reader, writer and alignment helpers, and turned into a false
// result with an error text by DecodeBlock and EncodeBlock. Code that calls the helpers from
// elsewhere has to catch it itself.
struct CodecFailure {
    std::string message;
};

// The class's block order: its sealed layout, without a copy.
class Layout {
public:
    // For a sealed class use_ refers straight to the class's own dataLayout, so the class must
    // outlive this object and must not be resealed during the loop. Otherwise the order is
    // computed into own_ and use_ refers to that.
    explicit Layout(const Class& c) : own_(c.sealed ? std::vector<size_t>() : DataLayout(c)), use_(c.sealed ? c.dataLayout : own_) {}
    auto begin() const { return use_.begin(); }
    auto end() const { return use_.end(); }

private:
    // Must stay declared before use_: members are initialized in declaration order, and use_ may
    // bind to this vector.
    std::vector<size_t> own_;
    const std::vector<size_t>& use_;
};

size_t AlignOfProperty(const Property& p, const ClassResolver& resolve, int depth);

// A class aligns to the strictest of its block items, and to 1 when it has none. A string beside a
// 4-byte integer gives max(2, 4) = 4. Properties outside the layout do not count.
size_t AlignOfClass(const Class& c, const ClassResolver& resolve, int depth) {
    if (depth > kMaxDepth) throw CodecFailure{"embedded classes nest too deep at " + c.name};
    size_t a = 1;
    for (size_t i : Layout(c)) a = std::max(a, AlignOfProperty(c.properties[i], resolve, depth + 1));
    return a;
}

// Fails for a missing class name, an empty resolver and a name the resolver does not know, so
// callers can use the returned pointer without a check.
ClassPtr Embedded(const Property& p, const ClassResolver& resolve) {
    if (p.objectClass.empty()) throw CodecFailure{"property " + p.name + " has no embedded class"};
    ClassPtr c = resolve ? resolve(p.objectClass) : nullptr;
    if (!c) throw CodecFailure{"embedded class " + p.objectClass + " of " + p.name + " is unknown"};
    return c;
}

size_t AlignOfProperty(const Property& p, const ClassResolver& resolve, int depth) {
    switch (p.type) {
    case CimType::String:
    case CimType::DateTime:
        // A string starts with a two-byte length followed by two-byte characters, so 2 suits both
        // parts.
        return 2;
    case CimType::Object:
        return AlignOfClass(*Embedded(p, resolve), resolve, depth);
    default: {
        size_t s = ScalarSize(p.type);
        if (s == 0) throw CodecFailure{"property " + p.name + " has a type that no block carries"};
        return s;
    }
    }
}

// Rounds up to a multiple of a: offset 5 with alignment 4 gives 8 / 4 * 4 = 8, and 8 stays 8. The
// alignment must not be 0, which is why callers refuse types whose ScalarSize is 0 first.
size_t AlignUp(size_t off, size_t a) { return (off + a - 1) / a * a; }

std::optional<uint32_t> FixedCount(const Property& p) {
    if (p.fixedCount) return p.fixedCount;
    // A MAX outside 0 to 65535 is treated as absent, so an array that relies on it is refused by
    // Fill instead of getting a clipped size.
    if (auto m = p.IntQualifier("MAX"); m && *m >= 0 && *m <= 65535) return static_cast<uint32_t>(*m);
    return std::nullopt;
}

std::optional<size_t> MaxLength(const Property& p) {
    // MaxLen wins over max; a negative MaxLen is ignored and max is tried next. Only the writer
    // applies this limit.
    for (const char* q : {"MaxLen", "max"})
        if (auto m = p.IntQualifier(q); m && *m >= 0) return static_cast<size_t>(*m);
    return std::nullopt;
}

class Reader {
public:
    // Both the bytes and the resolver are borrowed, so they must outlive the reader.
    Reader(std::span<const uint8_t> b, const ClassResolver& r) : b_(b), resolve_(r) {}

    void Align(size_t a) {
        size_t n = AlignUp(off_, a);
        // Refusing to move past the end keeps off_ <= b_.size(), which the subtractions in Take
        // and Fill depend on: without it they would wrap to a huge number.
        if (n > b_.size()) throw CodecFailure{"block ends at " + std::to_string(b_.size()) + " before offset " + std::to_string(n)};
        off_ = n;
    }
    const uint8_t* Take(size_t n, const std::string& what) {
        // Compares with the bytes left instead of computing off_ + n, which could overflow for a
        // large n.
        if (n > b_.size() - off_)
            throw CodecFailure{"block of " + std::to_string(b_.size()) + " bytes ends inside " + what + " at " +
                               std::to_string(off_)};
        const uint8_t* p = b_.data() + off_;
        off_ += n;
        return p;
    }
    uint64_t Uint(size_t n, const std::string& what) {
        const uint8_t* p = Take(n, what);
        uint64_t v = 0;
        // The lowest byte comes first, whatever the host's byte order: bytes 34 12 give 0x1234.
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    }

    Value Scalar(const Property& p, int depth) {
        switch (p.type) {
        case CimType::String:
        case CimType::DateTime: {
            Align(2);
            const size_t bytes = static_cast<size_t>(Uint(2, p.name));
            if (bytes % 2) throw CodecFailure{"string " + p.name + " has an odd byte count"};
            const uint8_t* d = Take(bytes, p.name);
            std::u16string s;
            s.reserve(bytes / 2);
            for (size_t i = 0; i < bytes; i += 2) {
                char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
                // The text ends at the first zero character, but Take has already consumed the
                // full byte count, so padding after the text does not shift the next item.
                if (c == 0) break;
                s.push_back(c);
            }
            return Value::Str(std::move(s));
        }
        case CimType::Boolean:
            return Value::Bool(Uint(1, p.name) != 0);
        case CimType::Object: {
            ClassPtr c = Embedded(p, resolve_);
            // The embedded object starts at the alignment of its strictest member, even if its
            // first member needs less. The writer does the same, and the two must stay in step.
            Align(AlignOfClass(*c, resolve_, depth + 1));
            return Value::Obj(Embed(c, depth + 1));
        }
        case CimType::Real32: {
            Align(4);
            uint32_t bits = static_cast<uint32_t>(Uint(4, p.name));
            float f;
            std::memcpy(&f, &bits, 4);
            return Value{static_cast<double>(f)};
        }
        case CimType::Real64: {
            Align(8);
            uint64_t bits = Uint(8, p.name);
            double d;
            std::memcpy(&d, &bits, 8);
            return Value{d};
        }
        default: {
            const size_t n = ScalarSize(p.type);
            if (n == 0) throw CodecFailure{"property " + p.name + " has a type that no block carries"};
            Align(n);
            uint64_t v = Uint(n, p.name);
            // Extends the sign of a narrow integer to 64 bits: a two-byte signed FFFE has bit 15
            // set and becomes FFFFFFFFFFFFFFFE, or -2. The n < 8 test also keeps the shift below
            // 64, where it would be undefined.
            if (IsSigned(p.type) && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~0ull << (8 * n);
            return Value::Int(v);
        }
        }
    }

    ObjectPtr Embed(const ClassPtr& c, int depth) {
        if (depth > kMaxDepth) throw CodecFailure{"embedded classes nest too deep at " + c->name};
        auto o = Object::NewInstance(c);
        Fill(*c, *o, depth);
        return o;
    }

    // Reads the items in layout order but stores each at its property's index, so o.values must
    // already have a slot for each property of c. Alignment happens per item in Scalar; an array
    // of no elements therefore adds no padding.
    void Fill(const Class& c, wmi::Object& o, int depth) {
        for (size_t i : Layout(c)) {
            const Property& p = c.properties[i];
            if (!p.array) {
                o.values[i] = Scalar(p, depth);
                continue;
            }
            uint64_t count;
            if (auto size = p.TextQualifier("WmiSizeIs")) {
                // The count comes from the object being filled, so the size property needs a lower
                // WmiDataId than its array. A negative signed size arrives here sign-extended to a
                // huge count and fails the bounds check below.
                const Value* v = o.Get(*size);
                const uint64_t* n = v ? std::get_if<uint64_t>(&v->v) : nullptr;
                if (!n) throw CodecFailure{"the size " + *size + " of " + p.name + " is not read before it"};
                count = *n;
            } else if (auto f = FixedCount(p)) {
                count = *f;
            } else {
                throw CodecFailure{"array " + p.name + " has neither WmiSizeIs nor a fixed size"};
            }
            // Every element takes at least one byte, so a count beyond the
            // bytes left cannot be right; checked before anything is reserved.
            if (count > b_.size() - off_)
                throw CodecFailure{"array " + p.name + " claims " + std::to_string(count) + " elements in " +
                                   std::to_string(b_.size() - off_) + " bytes"};
            Value::Array a;
            a.reserve(static_cast<size_t>(count));
            for (uint64_t k = 0; k < count; ++k) {
                const size_t before = off_;
                a.push_back(Scalar(p, depth));
                // An embedded class without block items consumes nothing, which would break the
                // assumption of one byte per element behind the count check above.
                if (off_ == before) throw CodecFailure{"array " + p.name + " has elements of no size"};
            }
            o.values[i] = Value::Arr(std::move(a));
        }
    }

private:
    std::span<const uint8_t> b_;
    const ClassResolver& resolve_;
    size_t off_ = 0;
};

class Writer {
public:
    explicit Writer(const ClassResolver& r) : resolve_(r) {}

    // Padding is written as zeros, and offsets count from the start of the whole block, as in the
    // reader, not from the start of an embedded object.
    void Align(size_t a) { out.resize(AlignUp(out.size(), a), 0); }
    void Uint(uint64_t v, size_t n) {
        // Keeps the low n bytes, so a sign-extended -2 written as two bytes becomes FE FF, the
        // reverse of what Reader::Scalar does.
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    // A null value is written as the type's empty form: a zero length, false, 0, or a new instance
    // of the embedded class. Any other mismatch between value and type throws; nothing is
    // converted.
    void Scalar(const Property& p, const Value& v, int depth) {
        switch (p.type) {
        case CimType::String:
        case CimType::DateTime: {
            Align(2);
            std::u16string s;
            if (auto* t = std::get_if<std::u16string>(&v.v)) s = *t;
            else if (!v.IsNull()) throw CodecFailure{p.name + " is not a string"};
            if (auto m = MaxLength(p); m && s.size() > *m)
                throw CodecFailure{p.name + " is longer than its " + std::to_string(*m) + " characters"};
            // The length field holds bytes in 16 bits, so 32767 characters (65534 bytes) still fit
            // and 32768 (65536) do not.
            if (s.size() * 2 > 0xFFFF) throw CodecFailure{p.name + " is too long for a block"};
            Uint(s.size() * 2, 2);
            for (char16_t c : s) Uint(c, 2);
            return;
        }
        case CimType::Boolean: {
            bool b = false;
            if (auto* x = std::get_if<bool>(&v.v)) b = *x;
            else if (!v.IsNull()) throw CodecFailure{p.name + " is not a boolean"};
            Uint(b ? 1 : 0, 1);
            return;
        }
        case CimType::Object: {
            ClassPtr c = Embedded(p, resolve_);
            Align(AlignOfClass(*c, resolve_, depth + 1));
            if (auto* o = std::get_if<ObjectPtr>(&v.v); o && *o) {
                // The class must match by name, ignoring case. An object of a derived class is
                // refused, since Fill lays an object out by its own class and the reader expects
                // the declared one.
                if (!EqualNoCase((*o)->cls->name, c->name)) throw CodecFailure{p.name + " holds a " + (*o)->cls->name};
                Fill(**o, depth + 1);
            } else if (v.IsNull()) {
                Fill(*Object::NewInstance(c), depth + 1);
            } else {
                throw CodecFailure{p.name + " is not an object"};
            }
            return;
        }
        case CimType::Real32:
        case CimType::Real64: {
            double d = 0;
            if (auto* x = std::get_if<double>(&v.v)) d = *x;
            else if (!v.IsNull()) throw CodecFailure{p.name + " is not a number"};
            if (p.type == CimType::Real32) {
                Align(4);
                float f = static_cast<float>(d);
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                Uint(bits, 4);
            } else {
                Align(8);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                Uint(bits, 8);
            }
            return;
        }
        default: {
            const size_t n = ScalarSize(p.type);
            if (n == 0) throw CodecFailure{"property " + p.name + " has a type that no block carries"};
            uint64_t x = 0;
            if (auto* i = std::get_if<uint64_t>(&v.v)) x = *i;
            else if (!v.IsNull()) throw CodecFailure{p.name + " is not an integer"};
            Align(n);
            Uint(x, n);
            return;
        }
        }
    }

    // Takes the layout from the object's own class and reads o.values by property index, so the
    // object needs a value slot for each property in the layout.
    void Fill(const Object& o, int depth) {
        if (depth > kMaxDepth) throw CodecFailure{"embedded classes nest too deep at " + o.cls->name};
        const Class& c = *o.cls;
        for (size_t i : Layout(c)) {
            const Property& p = c.properties[i];
            const Value& v = o.values[i];
            if (!p.array) {
                Scalar(p, v, depth);
                continue;
            }
            static const Value::Array kEmpty;
            const Value::Array* a = std::get_if<Value::Array>(&v.v);
            if (!a && !v.IsNull()) throw CodecFailure{p.name + " is not an array"};
            if (!a) a = &kEmpty;
            size_t count = a->size();
            if (auto size = p.TextQualifier("WmiSizeIs")) {
                const Value* n = o.Get(*size);
                const uint64_t* ni = n ? std::get_if<uint64_t>(&n->v) : nullptr;
                // The size property is written as the caller set it, not derived from the array,
                // so a size of 3 beside 2 elements is refused; the reader would otherwise run into
                // the next item.
                if (ni && *ni != count)
                    throw CodecFailure{*size + " says " + std::to_string(*ni) + " but " + p.name + " holds " +
                                       std::to_string(count)};
            } else if (auto f = FixedCount(p)) {
                if (count > *f) throw CodecFailure{p.name + " holds more than its " + std::to_string(*f) + " elements"};
                // A fixed array fills its full size: 2 elements in an array of 4 are followed by
                // two null values, which Scalar writes in their empty form.
                count = *f;
            } else {
                throw CodecFailure{"array " + p.name + " has neither WmiSizeIs nor a fixed size"};
            }
            for (size_t k = 0; k < count; ++k) Scalar(p, k < a->size() ? (*a)[k] : Value::Null(), depth);
        }
    }

    std::vector<uint8_t> out;

private:
    const ClassResolver& resolve_;
};

}  // namespace

void Class::Seal() {
    // DataLayout returns the stored order for a sealed class, so the flag must be cleared first or
    // sealing again after a property change would keep the old order.
    sealed = false;
    dataLayout = DataLayout(*this);
    sealed = true;
}

std::vector<size_t> DataLayout(const Class& cls) {
    if (cls.sealed) return cls.dataLayout;
    std::vector<std::pair<int64_t, size_t>> ids;
    for (size_t i = 0; i < cls.properties.size(); ++i) {
        const Property& p = cls.properties[i];
        // Properties without WmiDataId stay out of the block altogether; the result holds indexes
        // into cls.properties, not IDs.
        if (auto id = p.IntQualifier("WmiDataId")) ids.emplace_back(*id, i);
    }
    // Sorts by ID, then by index, so equal IDs keep declaration order. IDs 2 and 1 on properties 0
    // and 1 give the order 1, 0.
    std::sort(ids.begin(), ids.end());
    std::vector<size_t> order;
    order.reserve(ids.size());
    for (auto& [id, i] : ids) order.push_back(i);
    return order;
}

// cls and clsPtr must be the same class: the layout and number of slots come from cls, while the
// object keeps clsPtr. On failure *out is left alone and the error names the class. Bytes left
// over after the last item are accepted.
bool DecodeBlock(const Class& cls, const ClassPtr& clsPtr, std::span<const uint8_t> block,
                 const ClassResolver& resolve, std::u16string_view instanceName, ObjectPtr* out, std::string* error) {
    try {
        Reader r(block, resolve);
        auto o = std::make_shared<Object>();
        o->cls = clsPtr;
        o->values.resize(cls.properties.size());
        r.Fill(cls, *o, 0);
        // These two are set after the block is read: the name comes from the caller, and each
        // decoded instance is marked active.
        o->Set("InstanceName", Value::Str(std::u16string(instanceName)));
        o->Set("Active", Value::Bool(true));
        *out = std::move(o);
        return true;
    } catch (const CodecFailure& f) {
        if (error) *error = cls.name + ": " + f.message;
        return false;
    }
}

// *out is replaced only on success; a failure leaves it as it was and discards the partly written
// bytes.
bool EncodeBlock(const Object& obj, const ClassResolver& resolve, std::vector<uint8_t>* out, std::string* error) {
    try {
        Writer w(resolve);
        w.Fill(obj, 0);
        *out = std::move(w.out);
        return true;
    } catch (const CodecFailure& f) {
        if (error) *error = obj.cls->name + ": " + f.message;
        return false;
    }
}

// Turns one direction of a method's parameters into a sealed class, so that arguments can use the
// same block code as instances. A parameter marked both in and out appears in both classes.
Class ParameterClass(const Method& m, bool in, std::string_view className) {
    Class c;
    c.name = std::string(className);
    std::vector<const Parameter*> ps;
    for (const auto& p : m.parameters)
        if (in ? p.in : p.out) ps.push_back(&p);
    // A parameter without an ID sorts as 0, ahead of the positive ones, and the stable sort keeps
    // declaration order among equals.
    std::stable_sort(ps.begin(), ps.end(),
                     [](const Parameter* a, const Parameter* b) { return a->id.value_or(0) < b->id.value_or(0); });
    for (size_t k = 0; k < ps.size(); ++k) {
        // Works on a copy, so the method's own parameter keeps its qualifiers.
        Property p = *ps[k];
        // The parameters' IDs give the layout as WmiDataId does for a class.
        p.qualifiers.erase(std::remove_if(p.qualifiers.begin(), p.qualifiers.end(),
                                          [](const Qualifier& q) { return EqualNoCase(q.name, "WmiDataId"); }),
                           p.qualifiers.end());
        // Numbers by sorted position, which removes gaps and ties: IDs 0, 5 and 5 become 1, 2 and
        // 3.
        p.qualifiers.push_back({"WmiDataId", static_cast<int64_t>(k + 1)});
        c.properties.push_back(std::move(p));
    }
    // Has to follow the last added property, because the stored layout is not updated by later
    // changes.
    c.Seal();
    return c;
}

}  // namespace wmi
