// SAFEARRAY: a descriptor (with its element type just before it), the
// bounds last dimension first, and one block of elements.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// The element type sits in the 32-bit word just before the descriptor.
constexpr size_t kPrefix = 16;

// Zero marks a type that no array may hold: SafeArrayCreate turns it into a null result, and
// SafeArrayCopy uses it to tell an unsupported type from a failed allocation.
size_t ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

USHORT Features(VARTYPE vt) {
    USHORT f = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) f |= FADF_BSTR;
    if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
    if (vt == VT_VARIANT) f |= FADF_VARIANT;
    return f;
}

DWORD* TypeWord(SAFEARRAY* psa) { return reinterpret_cast<DWORD*>(psa) - 1; }
char* Block(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }

// The word before the descriptor is read only when FADF_HAVEVARTYPE says it is there. Without that
// flag only strings, interfaces and variants can be recognised, and VT_EMPTY means the type is
// unknown.
VARTYPE TypeOf(SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_HAVEVARTYPE) return static_cast<VARTYPE>(*TypeWord(psa));
    if (psa->fFeatures & FADF_BSTR) return VT_BSTR;
    if (psa->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
    if (psa->fFeatures & FADF_DISPATCH) return VT_DISPATCH;
    if (psa->fFeatures & FADF_VARIANT) return VT_VARIANT;
    return VT_EMPTY;
}

// Bound of dimension `dim` in creation order (0-based).
const SAFEARRAYBOUND& Bound(SAFEARRAY* psa, UINT dim) { return psa->rgsabound[psa->cDims - 1 - dim]; }

uint64_t ElementCount(SAFEARRAY* psa) {
    uint64_t n = 1;
    for (UINT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
    return n;
}

// Turns one index per dimension, in creation order, into a byte offset, with the first dimension
// varying fastest. For bounds of 2 and 3 elements starting at 0, indexes (1, 2) give cell 1 * 1 +
// 2 * 2 = 5, or byte 20 with 4-byte elements.
HRESULT Offset(SAFEARRAY* psa, const LONG* indexes, uint64_t* offset) {
    uint64_t cell = 0, multiplier = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = Bound(psa, d);
        const int64_t rel = static_cast<int64_t>(indexes[d]) - b.lLbound;
        // An empty dimension refuses every index here, so callers never form an element address
        // from the null pvData of an empty array.
        if (rel < 0 || rel >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        cell += static_cast<uint64_t>(rel) * multiplier;
        multiplier *= b.cElements;
    }
    *offset = cell * psa->cbElements;
    return S_OK;
}

// Releases what the elements own but leaves the stale pointers in their slots; SafeArrayDestroy
// frees the block right after, and another caller would have to zero it.
void FreeElements(SAFEARRAY* psa) {
    if (psa->pvData == nullptr) return;
    const VARTYPE vt = TypeOf(psa);
    const uint64_t n = ElementCount(psa);
    for (uint64_t k = 0; k < n; ++k) {
        void* e = static_cast<char*>(psa->pvData) + k * psa->cbElements;
        if (vt == VT_BSTR) {
            SysFreeString(*static_cast<BSTR*>(e));
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (IUnknown* u = *static_cast<IUnknown**>(e)) u->Release();
        } else if (vt == VT_VARIANT) {
            VariantClear(static_cast<VARIANT*>(e));
        }
    }
}

// Copies one element into zeroed storage `to`.
HRESULT CopyElement(VARTYPE vt, size_t size, const void* from, void* to) {
    if (vt == VT_BSTR) {
        BSTR s = *static_cast<const BSTR*>(from);
        BSTR copy = nullptr;
        if (s != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(to) = copy;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        IUnknown* u = *static_cast<IUnknown* const*>(from);
        if (u) u->AddRef();
        *static_cast<IUnknown**>(to) = u;
    } else if (vt == VT_VARIANT) {
        // VariantCopy clears its destination first, so the target must already be a valid empty
        // VARIANT. Whatever it held before is overwritten, not released.
        VariantInit(static_cast<VARIANT*>(to));
        return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    } else {
        std::memcpy(to, from, size);
    }
    return S_OK;
}

// cLocks is a plain field of a public structure; atomic_ref gives atomic access to it without
// changing the layout.
std::atomic_ref<ULONG> Locks(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    const size_t size = ElementSize(vt);
    if (size == 0 || dims == 0 || dims > 0xFFFF || bounds == nullptr) return nullptr;
    uint64_t count = 1;
    for (UINT d = 0; d < dims; ++d) {
        count *= bounds[d].cElements;
        // Testing after each factor keeps the 64-bit product from wrapping, as count is at most
        // 0x7FFFFFFF before the next 32-bit factor. With 8-byte elements the limit is 268435455
        // elements.
        if (count > 0x7FFFFFFFu / size) return nullptr;
    }
    const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
    char* block = static_cast<char*>(std::calloc(1, kPrefix + descriptor));
    if (block == nullptr) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    psa->cDims = static_cast<USHORT>(dims);
    psa->fFeatures = Features(vt);
    psa->cbElements = static_cast<ULONG>(size);
    *TypeWord(psa) = vt;
    // For dimensions of 2 and 3 elements, rgsabound[0] gets the 3 and rgsabound[1] the 2; Bound
    // undoes this reversal.
    for (UINT d = 0; d < dims; ++d) psa->rgsabound[dims - 1 - d] = bounds[d];
    if (count > 0) {
        psa->pvData = std::calloc(static_cast<size_t>(count), size);
        if (psa->pvData == nullptr) {
            std::free(block);
            return nullptr;
        }
        if (vt == VT_VARIANT)
            for (uint64_t k = 0; k < count; ++k) VariantInit(static_cast<VARIANT*>(psa->pvData) + k);
    }
    com::detail::counters().safeArrays.fetch_add(1, std::memory_order_relaxed);
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND b{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    // The lock test comes before anything is freed, so a refused call leaves the array whole.
    if (Locks(psa).load() > 0) return DISP_E_ARRAYISLOCKED;
    FreeElements(psa);
    std::free(psa->pvData);
    // The pointer that calloc returned lies 16 bytes before psa, so psa itself must not go to
    // free.
    std::free(Block(psa));
    com::detail::counters().safeArrays.fetch_sub(1, std::memory_order_relaxed);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
    *vt = TypeOf(psa);
    return *vt == VT_EMPTY ? E_INVALIDARG : S_OK;
}

// Dimensions count from 1 here, while Bound counts from 0; dimension 1 is the first one given to
// SafeArrayCreate.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound) {
    if (psa == nullptr || lowerBound == nullptr) return E_INVALIDARG;
    if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
    *lowerBound = Bound(psa, dim - 1).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound) {
    if (psa == nullptr || upperBound == nullptr) return E_INVALIDARG;
    if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 5 with 3 elements gives 7. An empty dimension
    // gives one less than its lower bound, so 0 with no elements gives -1.
    const SAFEARRAYBOUND& b = Bound(psa, dim - 1);
    *upperBound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    // fetch_add returns the count before the addition, so up to 0xFFFF locks can be held and the
    // next attempt is undone.
    if (Locks(psa).fetch_add(1) >= 0xFFFF) {
        Locks(psa).fetch_sub(1);
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    ULONG n = Locks(psa).load();
    // A failed exchange reloads n, so the zero test runs again on the current count. A plain
    // decrement could wrap the count of an unlocked array from 0 to the largest ULONG.
    do {
        if (n == 0) return E_UNEXPECTED;
    } while (!Locks(psa).compare_exchange_weak(n, n - 1));
    return S_OK;
}

// A successful call holds one lock until SafeArrayUnaccessData, and SafeArrayDestroy refuses the
// array meanwhile. The pointer is null for an array with no elements, even on success.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (psa == nullptr || data == nullptr) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Yields the address of the slot itself, not a copy, and takes no lock, so the caller must keep
// the array alive while using it.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indexes, void** element) {
    if (psa == nullptr || indexes == nullptr || element == nullptr) return E_INVALIDARG;
    uint64_t offset = 0;
    HRESULT hr = Offset(psa, indexes, &offset);
    if (FAILED(hr)) return hr;
    *element = static_cast<char*>(psa->pvData) + offset;
    return S_OK;
}

// The caller owns the copy: a string needs SysFreeString, an interface Release, a VARIANT
// VariantClear. Earlier contents of value are overwritten without being freed.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indexes, void* value) {
    if (psa == nullptr || indexes == nullptr || value == nullptr) return E_INVALIDARG;
    uint64_t offset = 0;
    HRESULT hr = Offset(psa, indexes, &offset);
    if (FAILED(hr)) return hr;
    SafeArrayLock(psa);
    hr = CopyElement(TypeOf(psa), psa->cbElements, static_cast<char*>(psa->pvData) + offset, value);
    SafeArrayUnlock(psa);
    return hr;
}

// For strings and interfaces value is the pointer itself, for other types the address of the
// value. The array stores its own copy or reference, so the caller keeps what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indexes, void* value) {
    if (psa == nullptr || indexes == nullptr) return E_INVALIDARG;
    const VARTYPE vt = TypeOf(psa);
    const bool pointerValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (value == nullptr && !pointerValue) return E_INVALIDARG;
    uint64_t offset = 0;
    HRESULT hr = Offset(psa, indexes, &offset);
    if (FAILED(hr)) return hr;
    void* e = static_cast<char*>(psa->pvData) + offset;
    SafeArrayLock(psa);
    if (vt == VT_BSTR) {
        BSTR fresh = nullptr;
        hr = CopyElement(vt, psa->cbElements, &value, &fresh);
        // The old string goes only once the copy exists: a failed allocation leaves the slot
        // unchanged, and value may be the very string held in it.
        if (SUCCEEDED(hr)) {
            SysFreeString(*static_cast<BSTR*>(e));
            *static_cast<BSTR*>(e) = fresh;
        }
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        auto* fresh = static_cast<IUnknown*>(value);
        // AddRef comes before Release, so storing the object that the slot already holds cannot
        // drop its last reference.
        if (fresh) fresh->AddRef();
        if (IUnknown* old = *static_cast<IUnknown**>(e)) old->Release();
        *static_cast<IUnknown**>(e) = fresh;
    } else if (vt == VT_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(e), static_cast<const VARIANT*>(value));
    } else {
        std::memcpy(e, value, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (psa == nullptr) return S_OK;
    const VARTYPE vt = TypeOf(psa);
    SAFEARRAYBOUND bounds[64];
    SAFEARRAYBOUND* b = psa->cDims <= 64 ? bounds : static_cast<SAFEARRAYBOUND*>(std::malloc(psa->cDims * sizeof *b));
    if (b == nullptr) return E_OUTOFMEMORY;
    // The bounds go back to creation order, since SafeArrayCreate reverses them again.
    for (UINT d = 0; d < psa->cDims; ++d) b[d] = Bound(psa, d);
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, b);
    if (b != bounds) std::free(b);
    if (copy == nullptr) return ElementSize(vt) == 0 ? E_INVALIDARG : E_OUTOFMEMORY;
    const uint64_t n = ElementCount(psa);
    for (uint64_t k = 0; k < n; ++k) {
        const size_t at = static_cast<size_t>(k * psa->cbElements);
        HRESULT hr = CopyElement(vt, psa->cbElements, static_cast<char*>(psa->pvData) + at,
                                 static_cast<char*>(copy->pvData) + at);
        if (FAILED(hr)) {
            // Slots not reached yet are still zero or VT_EMPTY, so destroying the partly filled
            // copy frees only what was copied.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *out = copy;
    return S_OK;
}
