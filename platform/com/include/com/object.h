// The implementation of IUnknown that the system's COM classes derive
// from, and a class factory for them.
//
//   class Locator : public com::Object<IWbemLocator> { ... };
//   com::ComPtr<Locator> l = com::MakeObject<Locator>();
//
// QueryInterface answers IID_IUnknown and the IID of each listed interface
// (com::IidOf); a class answering more (a base interface, a tear-off)
// overrides QueryOther. Every live object is counted (com::LiveObjects) so
// that tests see one that was never released.
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <tuple>
#include <utility>

#include "com/comptr.h"

namespace com {

namespace detail {
void CountObject(int delta);
}

template <typename... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0);
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
    Object() { detail::CountObject(+1); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        void* found = nullptr;
        if (iid == IID_IUnknown)
            found = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            (void)((iid == IidOf<Interfaces>() ? (found = static_cast<Interfaces*>(this), true) : false) || ...);
        if (found == nullptr) found = QueryOther(iid);
        if (found == nullptr) return E_NOINTERFACE;
        AddRef();
        *object = found;
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    IUnknown* Unknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

protected:
    virtual ~Object() { detail::CountObject(-1); }
    // Further interfaces: the pointer for `iid` without a reference, or null.
    virtual void* QueryOther(REFIID /*iid*/) { return nullptr; }

private:
    std::atomic<ULONG> refs_{1};
};

// A new object holding its first reference.
template <typename T, typename... Args>
ComPtr<T> MakeObject(Args&&... args) {
    ComPtr<T> p;
    p.Attach(new T(std::forward<Args>(args)...));
    return p;
}

// A class factory that makes its objects with `create` (which may throw
// std::bad_alloc; that becomes E_OUTOFMEMORY). Aggregation is refused.
class ClassFactory : public Object<IClassFactory> {
public:
    // Gives a new object holding one reference, or null.
    using Create = std::function<IUnknown*()>;
    explicit ClassFactory(Create create) : create_(std::move(create)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        IUnknown* made = nullptr;
        try {
            made = create_();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (made == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = made->QueryInterface(iid, object);
        made->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        locks_.fetch_add(lock ? 1 : -1, std::memory_order_relaxed);
        return S_OK;
    }

private:
    Create create_;
    std::atomic<int> locks_{0};
};

// The usual factory: objects of T made with `new T()`.
template <typename T>
ComPtr<ClassFactory> MakeFactory() {
    return MakeObject<ClassFactory>([]() -> IUnknown* { return (new T())->Unknown(); });
}

}  // namespace com
