// Apartments per thread, the process's call security and proxy blankets.

#include <cstring>
#include <mutex>

#include "com/comptr.h"
#include "internal.h"

namespace {

// Counts apartment entries per thread and keeps one call-security record for the whole process.
// Each successful CoInitializeEx needs a CoUninitialize on the same thread: the first entry fixes
// the thread's model and the last exit clears up after it. The security record sits behind a mutex
// and is settled by whichever comes first, CoInitializeSecurity or EnsureProcessSecurity.
// Blanket::Default seeds a blanket from that record, while the proxy functions pass their requests
// on to the proxy's own IClientSecurity.
struct ThreadState {
    ULONG inits = 0;
    DWORD model = COINIT_MULTITHREADED;
};

ThreadState& Thread() {
    thread_local ThreadState t;
    return t;
}

struct Security {
    std::mutex lock;
    com::ProcessSecurity state;
};

Security& ProcessSecurityState() {
    static Security s;
    return s;
}

// The levels are ordered numbers, so one upper bound is enough. Callers test the DEFAULT constant
// separately, because it means "keep the current level".
bool KnownAuthnLevel(DWORD level) { return level <= RPC_C_AUTHN_LEVEL_PKT_PRIVACY; }
bool KnownImpLevel(DWORD level) { return level <= RPC_C_IMP_LEVEL_DELEGATE; }

}  // namespace

namespace com::detail {

bool ThreadInitialized() { return Thread().inits > 0; }

}  // namespace com::detail

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
    if (reserved != nullptr) return E_INVALIDARG;
    // Only the apartment bit counts; other flags are dropped, so two calls that differ only in
    // those flags agree on the model.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    ThreadState& t = Thread();
    if (t.inits > 0) {
        if (t.model != model) return RPC_E_CHANGED_MODE;
        // S_FALSE is still a success and must be balanced by its own CoUninitialize, unlike
        // RPC_E_CHANGED_MODE, which leaves the count alone.
        ++t.inits;
        return S_FALSE;
    }
    t.model = model;
    t.inits = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    ThreadState& t = Thread();
    if (t.inits == 0) return;
    // Runs while the count is still 1, so ThreadInitialized() stays true for whatever the ending
    // apartment has to do. The error info goes only after the count has reached zero.
    if (t.inits == 1) com::detail::ApartmentEnding();
    if (--t.inits == 0) com::detail::ClearThreadErrorInfo();
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) {
    if (type == nullptr || qualifier == nullptr) return E_INVALIDARG;
    *qualifier = APTTYPEQUALIFIER_NONE;
    const ThreadState& t = Thread();
    if (t.inits == 0) {
        *type = APTTYPE_CURRENT;
        return CO_E_NOTINITIALIZED;
    }
    *type = t.model == COINIT_APARTMENTTHREADED ? APTTYPE_STA : APTTYPE_MTA;
    return S_OK;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR /*securityDescriptor*/, LONG authnSvcCount,
                             SOLE_AUTHENTICATION_SERVICE* authnSvcs, void* reserved1, DWORD authnLevel,
                             DWORD impLevel, void* /*authList*/, DWORD capabilities, void* reserved3) {
    if (!com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    if (reserved1 != nullptr || reserved3 != nullptr || authnSvcCount < -1 ||
        (authnSvcCount > 0 && authnSvcs == nullptr))
        return E_INVALIDARG;
    if (authnLevel != RPC_C_AUTHN_LEVEL_DEFAULT && !KnownAuthnLevel(authnLevel)) return E_INVALIDARG;
    if (impLevel != RPC_C_IMP_LEVEL_DEFAULT && !KnownImpLevel(impLevel)) return E_INVALIDARG;
    Security& s = ProcessSecurityState();
    std::lock_guard<std::mutex> g(s.lock);
    // Also reached when EnsureProcessSecurity has already settled the defaults, not just on a
    // second explicit call. Bad arguments return earlier and so do not use up the one chance.
    if (s.state.initialized) return RPC_E_TOO_LATE;
    s.state.initialized = true;
    s.state.explicitlySet = true;
    if (authnLevel != RPC_C_AUTHN_LEVEL_DEFAULT) s.state.authnLevel = authnLevel;
    if (impLevel != RPC_C_IMP_LEVEL_DEFAULT) s.state.impLevel = impLevel;
    s.state.capabilities = capabilities;
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName,
                          DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities) {
    if (proxy == nullptr) return E_INVALIDARG;
    com::ComPtr<IClientSecurity> security;
    // The ComPtr owns the queried interface and releases it on return, also when the blanket call
    // fails.
    HRESULT hr = proxy->QueryInterface(IID_IClientSecurity, security.PutVoid());
    if (FAILED(hr)) return hr;
    return security->SetBlanket(proxy, authnSvc, authzSvc, serverPrincName, authnLevel, impLevel, authInfo,
                                capabilities);
}

HRESULT CoQueryProxyBlanket(IUnknown* proxy, DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName,
                            DWORD* authnLevel, DWORD* impLevel, void** authInfo, DWORD* capabilities) {
    if (proxy == nullptr) return E_INVALIDARG;
    com::ComPtr<IClientSecurity> security;
    HRESULT hr = proxy->QueryInterface(IID_IClientSecurity, security.PutVoid());
    if (FAILED(hr)) return hr;
    return security->QueryBlanket(proxy, authnSvc, authzSvc, serverPrincName, authnLevel, impLevel, authInfo,
                                  capabilities);
}

namespace com {

ProcessSecurity GetProcessSecurity() {
    Security& s = ProcessSecurityState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.state;
}

// Marks the settings as final but leaves explicitlySet alone, so a later CoInitializeSecurity gets
// RPC_E_TOO_LATE. GetProcessSecurity reads the same record without that effect.
ProcessSecurity EnsureProcessSecurity() {
    Security& s = ProcessSecurityState();
    std::lock_guard<std::mutex> g(s.lock);
    s.state.initialized = true;
    return s.state;
}

void ResetProcessSecurityForTests() {
    Security& s = ProcessSecurityState();
    std::lock_guard<std::mutex> g(s.lock);
    s.state = ProcessSecurity{};
}

Blanket Blanket::Default() {
    const ProcessSecurity p = GetProcessSecurity();
    Blanket b;
    b.authnLevel = p.authnLevel;
    b.impLevel = p.impLevel;
    b.capabilities = p.capabilities;
    return b;
}

HRESULT Blanket::Set(DWORD svc, DWORD authz, OLECHAR* principal, DWORD level, DWORD imp, void* info,
                     DWORD caps) {
    if (level != RPC_C_AUTHN_LEVEL_DEFAULT && !KnownAuthnLevel(level)) return E_INVALIDARG;
    if (imp != RPC_C_IMP_LEVEL_DEFAULT && !KnownImpLevel(imp)) return E_INVALIDARG;
    // Changes go into a copy that replaces *this at the end, so an exception while copying the
    // name leaves the blanket as it was.
    Blanket b = *this;
    if (svc != RPC_C_AUTHN_DEFAULT) b.authnSvc = svc;
    if (authz != RPC_C_AUTHZ_DEFAULT) b.authzSvc = authz;
    // The default marker is a special pointer value, not text, and must be compared before
    // anything reads through it. A null principal clears the name.
    if (principal != COLE_DEFAULT_PRINCIPAL) b.serverPrincName = principal ? std::u16string(principal) : u"";
    if (level != RPC_C_AUTHN_LEVEL_DEFAULT) b.authnLevel = level;
    if (imp != RPC_C_IMP_LEVEL_DEFAULT) b.impLevel = imp;
    if (info != COLE_DEFAULT_AUTHINFO) b.authInfo = info;
    if (caps != EOAC_DEFAULT) b.capabilities = caps;
    *this = std::move(b);
    return S_OK;
}

HRESULT Blanket::Query(DWORD* svc, DWORD* authz, OLECHAR** principal, DWORD* level, DWORD* imp, void** info,
                       DWORD* caps) const {
    // The name comes first because it is the only output that can fail: on E_OUTOFMEMORY the
    // others are still unwritten. Each output pointer may be null, and an empty name is returned
    // as null.
    if (principal) {
        *principal = nullptr;
        if (!serverPrincName.empty()) {
            // Counts the terminator: a name of 4 characters takes (4 + 1) * 2 = 10 bytes. The
            // caller owns the block and frees it with CoTaskMemFree.
            const size_t bytes = (serverPrincName.size() + 1) * sizeof(OLECHAR);
            *principal = static_cast<OLECHAR*>(CoTaskMemAlloc(bytes));
            if (*principal == nullptr) return E_OUTOFMEMORY;
            std::memcpy(*principal, serverPrincName.c_str(), bytes);
        }
    }
    if (svc) *svc = authnSvc;
    if (authz) *authz = authzSvc;
    if (level) *level = authnLevel;
    if (imp) *imp = impLevel;
    if (info) *info = authInfo;
    if (caps) *caps = capabilities;
    return S_OK;
}

}  // namespace com
