// IUnknown and IClassFactory.
//
// Interfaces are C++ classes of pure virtual functions in the order COM
// gives them, returning HRESULT; no exception crosses a COM method. An
// object's lifetime is its reference count (AddRef/Release). The IID of an
// interface is IID_<name>; com/comptr.h maps interface types to their IIDs.
#pragma once

#include "com/guiddef.h"
#include "com/winerror.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    // Any IID: S_OK and an added reference in *object, or E_NOINTERFACE
    // and null. A null `object` is E_POINTER.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    // A non-null outer with an IID other than IID_IUnknown is
    // CLASS_E_NOAGGREGATION; a class that cannot be aggregated gives that
    // for any non-null outer.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;
