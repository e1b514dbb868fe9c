// The records and interfaces of activation and call security.
#pragma once

#include "com/unknwn.h"
#include "com/wtypes.h"

// {0000013D-0000-0000-C000-000000000046}
inline constexpr IID IID_IClientSecurity = {0x0000013D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct COAUTHIDENTITY {
    USHORT* User;
    ULONG UserLength;
    USHORT* Domain;
    ULONG DomainLength;
    USHORT* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

struct COAUTHINFO {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    LPWSTR pwszServerPrincName;
    DWORD dwAuthnLevel;
    DWORD dwImpersonationLevel;
    COAUTHIDENTITY* pAuthIdentityData;
    DWORD dwCapabilities;
};

// The machine a class is activated on: pwszName is the host's name.
struct COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName;
    COAUTHINFO* pAuthInfo;
    DWORD dwReserved2;
};

// One interface asked of CoCreateInstanceEx and its answer.
struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

struct SOLE_AUTHENTICATION_SERVICE {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    OLECHAR* pPrincipalName;
    HRESULT hr;
};

// The security of calls through a proxy. Proxies implement it; objects of
// this process do not, so CoSetProxyBlanket on them is E_NOINTERFACE.
struct IClientSecurity : IUnknown {
    virtual HRESULT QueryBlanket(IUnknown* proxy, DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName,
                                 DWORD* authnLevel, DWORD* impLevel, void** authInfo, DWORD* capabilities) = 0;
    virtual HRESULT SetBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName,
                               DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities) = 0;
    virtual HRESULT CopyProxy(IUnknown* proxy, IUnknown** copy) = 0;
};
