// Small owners of a BSTR made from narrow text and of a VARIANT, for the
// lab tool's WMI calls (lab wmi, lab disks, lab policy).
#pragma once

#include <string>

#include "com/oleauto.h"
#include "nt/ntdef.h"

namespace lab {

class Bstr {
public:
    explicit Bstr(const std::string& s) {
        const std::u16string w = nt::Widen(s);
        b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

struct Variant {
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT v;
};

}  // namespace lab
