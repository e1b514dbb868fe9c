// Owning wrappers for a BSTR and a VARIANT, for the system's own code.
#pragma once

#include <string_view>
#include <utility>

#include "com/oleauto.h"

namespace com {

// Owns one BSTR (null = empty). Allocation failures throw std::bad_alloc.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text);
    explicit Bstr(const char16_t* text) : Bstr(text ? std::u16string_view(text) : std::u16string_view()) {}
    Bstr(const Bstr& o) : Bstr(o.View()) {}
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Bstr& operator=(Bstr o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Bstr() { SysFreeString(s_); }

    BSTR Get() const { return s_; }
    // Frees what it holds and gives the address for an out argument.
    BSTR* Put() {
        Reset();
        return &s_;
    }
    void Attach(BSTR s) {
        Reset();
        s_ = s;
    }
    BSTR Detach() { return std::exchange(s_, nullptr); }
    void Reset() { SysFreeString(std::exchange(s_, nullptr)); }

    UINT Length() const { return SysStringLen(s_); }
    std::u16string_view View() const { return {s_ ? s_ : u"", SysStringLen(s_)}; }
    friend bool operator==(const Bstr& a, std::u16string_view b) { return a.View() == b; }

private:
    BSTR s_ = nullptr;
};

// Owns one VARIANT, cleared when it goes.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&v_); }

    VARIANT* Get() { return &v_; }
    const VARIANT* Get() const { return &v_; }
    VARIANT* operator->() { return &v_; }
    const VARIANT* operator->() const { return &v_; }
    // Clears it and gives it for an out argument.
    VARIANT* Put() {
        VariantClear(&v_);
        return &v_;
    }
    // Hands the value over (the caller clears it); this one becomes empty.
    VARIANT Detach() {
        VARIANT v = v_;
        VariantInit(&v_);
        return v;
    }

private:
    VARIANT v_;
};

}  // namespace com
