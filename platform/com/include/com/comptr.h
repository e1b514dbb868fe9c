// The smart pointer and interface-to-IID map the system's COM code uses
// inside its modules (interfaces still cross module boundaries as raw
// pointers with COM's reference rules).
#pragma once

#include <utility>

#include "com/oaidl.h"
#include "com/objidl.h"
#include "com/unknwn.h"

namespace com {

// The IID of an interface type. Each interface header declares its own
// with COM_INTERFACE_IID(IWbemLocator, IID_IWbemLocator) at global scope.
template <typename T>
struct InterfaceId;

template <typename T>
REFIID IidOf() {
    return InterfaceId<T>::Get();
}

}  // namespace com

#define COM_INTERFACE_IID(Interface, iid)            \
    template <>                                      \
    struct com::InterfaceId<Interface> {             \
        static REFIID Get() { return iid; }          \
    }

COM_INTERFACE_IID(IUnknown, IID_IUnknown);
COM_INTERFACE_IID(IClassFactory, IID_IClassFactory);
COM_INTERFACE_IID(IDispatch, IID_IDispatch);
COM_INTERFACE_IID(IErrorInfo, IID_IErrorInfo);
COM_INTERFACE_IID(ICreateErrorInfo, IID_ICreateErrorInfo);
COM_INTERFACE_IID(ISupportErrorInfo, IID_ISupportErrorInfo);
COM_INTERFACE_IID(IClientSecurity, IID_IClientSecurity);

namespace com {

// Holds one reference to an interface.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference of its own; use Attach to take over the caller's.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(const ComPtr& o) {
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Releases what it holds and gives the address for an out argument.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // Takes over a reference the caller owns.
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    // Hands the reference to the caller.
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // A new reference for an out argument.
    HRESULT CopyTo(T** out) const {
        if (out == nullptr) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

    template <typename U>
    HRESULT As(ComPtr<U>* out) const {
        if (out == nullptr) return E_POINTER;
        if (p_ == nullptr) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(IidOf<U>(), out->PutVoid());
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace com
