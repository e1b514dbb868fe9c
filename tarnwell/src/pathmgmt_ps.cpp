// IPathMgmt's proxy and stub: each method's arguments in the wire format
// of tarnwell/pathmgmt_wire.h.
//
// A pointer argument travels as a flag (1 byte: 0 for null) and, when
// present, its value, so the service sees a null pointer as the caller
// passed it and answers it as it would in process. In,out records carry
// their in-value's counts; the service starts from them with its pointers
// null (a client's pointer means nothing in another process) and the proxy
// writes back each record as the service left it.

#include <mutex>

#include "com/objbase.h"
#include "com/remoting.h"
#include "tarnwell/pathmgmt.h"
#include "tarnwell/pathmgmt_wire.h"

namespace tarnwell {

using com::WireReader;
using com::WireWriter;

namespace {

// Method numbers: the vtable order after IUnknown's.
enum Method : uint32_t {
    kEnumVirtualDisks = 1,
    kEnumeratePaths,
    kDisablePath,
    kEnablePath,
    kActivatePath,
    kDeactivatePath,
    kSetPathWeight,
    kSetLBPolicy,
    kGetKaldoDefaultLBPolicy,
    kSetKaldoDefaultLBPolicy,
    kGetPRKey,
    kGetTarnwellVersionInfo,
    kGetVrexDSMInfo,
    kGetDiskLBPolicies,
};

// Length in 16-bit units of GetTarnwellVersionInfo's text buffer. Proxy and stub both move the
// whole buffer, whatever the text's length, so a caller that passes the pointer must own 256
// units, which is 512 bytes.
constexpr size_t kSpecialBuildUnits = 256;

// Writes the presence flag and then the text, so a null string and an empty one stay distinct:
// null is the single byte 0, while an empty string is the byte 1 followed by its encoding.
// GetString() is the reader of this pair.
void PutString(WireWriter& w, const WCHAR* s) {
    w.U8(s != nullptr);
    if (s != nullptr) w.String(s);
}

// A string argument as the stub receives it: owned until the call returns.
struct InString {
    // Stays null when the client passed null. Since the destructor frees it, the text is released
    // also when a later read in the stub throws.
    WCHAR* text = nullptr;
    ~InString() { CoTaskMemFree(text); }
};

// Leaves text null when the flag is 0, so the object receives the same null the client passed. The
// text is read under the limit kMaxStringUnits, because its length comes from the other process.
void GetString(WireReader& r, InString* s) {
    if (r.U8() != 0) s->text = r.TaskString(wire::kMaxStringUnits);
}

bool Flag(WireReader& r) { return r.U8() != 0; }

// ---------------------------------------------------------------- proxy

class PathMgmtProxy : public com::Proxy<IPathMgmt> {
public:
    using Proxy::Proxy;

    // Only the count of the buffer record is sent. The caller's Buffer pointer stays behind, and
    // the decoder puts a newly allocated array in its place, which then belongs to the caller.
    HRESULT EnumVirtualDisks(_VD_INFO_BUFFER* pBuffer) override {
        WireWriter in;
        in.U8(pBuffer != nullptr);
        if (pBuffer) in.U32(pBuffer->ulNumEntries);
        return Run(kEnumVirtualDisks, in, [&](WireReader& r) {
            if (Flag(r) && pBuffer) wire::DecodeVirtualDisks(r, pBuffer);
        });
    }
    // The input is the serial number's flag and text, then the array's flag and its size. The stub
    // reads them in exactly this order, as nothing in the data names the fields.
    HRESULT EnumeratePaths(const WCHAR* lunSerialNumber, _VD_PATH_INFO_ARRAY* paths) override {
        WireWriter in;
        PutString(in, lunSerialNumber);
        in.U8(paths != nullptr);
        if (paths) in.U32(paths->size);
        return Run(kEnumeratePaths, in, [&](WireReader& r) {
            if (Flag(r) && paths) wire::DecodePaths(r, paths);
        });
    }
    HRESULT DisablePath(ULONG pathId) override { return PathCall(kDisablePath, pathId); }
    HRESULT EnablePath(ULONG pathId) override { return PathCall(kEnablePath, pathId); }
    HRESULT ActivatePath(ULONG pathId) override { return PathCall(kActivatePath, pathId); }
    HRESULT DeactivatePath(ULONG pathId) override { return PathCall(kDeactivatePath, pathId); }
    HRESULT SetPathWeight(ULONG pathId, ULONG pathWeight) override {
        WireWriter in;
        in.U32(pathId);
        in.U32(pathWeight);
        // The decoder is empty because the method has no out-arguments: its HRESULT is the whole
        // answer.
        return Run(kSetPathWeight, in, [](WireReader&) {});
    }
    HRESULT SetLBPolicy(const WCHAR* lunSerialNumber, ULONG nLbPolicy) override {
        WireWriter in;
        PutString(in, lunSerialNumber);
        in.U32(nLbPolicy);
        return Run(kSetLBPolicy, in, [](WireReader&) {});
    }
    HRESULT GetKaldoDefaultLBPolicy(LONG* pnLbPolicy) override {
        WireWriter in;
        in.U8(pnLbPolicy != nullptr);
        // The caller's present value travels too. If the service leaves the variable alone, the
        // same value comes back, as it would from a call within one process.
        if (pnLbPolicy) in.I32(*pnLbPolicy);
        return Run(kGetKaldoDefaultLBPolicy, in, [&](WireReader& r) {
            if (Flag(r) && pnLbPolicy) *pnLbPolicy = r.I32();
        });
    }
    HRESULT SetKaldoDefaultLBPolicy(LONG nLbPolicy, LONG* pnRebootRequired) override {
        WireWriter in;
        in.I32(nLbPolicy);
        in.U8(pnRebootRequired != nullptr);
        if (pnRebootRequired) in.I32(*pnRebootRequired);
        return Run(kSetKaldoDefaultLBPolicy, in, [&](WireReader& r) {
            if (Flag(r) && pnRebootRequired) *pnRebootRequired = r.I32();
        });
    }
    HRESULT GetPRKey(UCHAR prkey[8], USHORT* plunSerialNumber) override {
        WireWriter in;
        // Only the flag of the key buffer is sent, not its eight bytes, because the stub starts
        // from a zeroed key of its own.
        in.U8(prkey != nullptr);
        // The serial number is declared as USHORT* but is sent as a string, like the other
        // methods' serial numbers. It is input only: nothing is written back through this pointer.
        PutString(in, reinterpret_cast<const WCHAR*>(plunSerialNumber));
        return Run(kGetPRKey, in, [&](WireReader& r) {
            if (Flag(r) && prkey) r.Bytes(prkey, 8);
        });
    }
    HRESULT GetTarnwellVersionInfo(ULONG* ls, ULONG* ms, USHORT* special) override {
        WireWriter in;
        in.U8(ls != nullptr);
        if (ls) in.U32(*ls);
        in.U8(ms != nullptr);
        if (ms) in.U32(*ms);
        in.U8(special != nullptr);
        if (special) in.Units(reinterpret_cast<const WCHAR*>(special), kSpecialBuildUnits);
        return Run(kGetTarnwellVersionInfo, in, [&](WireReader& r) {
            // Flag(r) has to be the left operand, so that the byte is consumed even when the
            // caller's pointer is null. With ls null and ms given, the reply starts 0, 1, then the
            // four bytes of ms; testing ls first would skip the 0 and take it for the flag of ms.
            if (Flag(r) && ls) *ls = r.U32();
            if (Flag(r) && ms) *ms = r.U32();
            if (Flag(r) && special) r.Units(reinterpret_cast<WCHAR*>(special), kSpecialBuildUnits);
        });
    }
    HRESULT GetVrexDSMInfo(_VREXDSM_INFO** info) override {
        WireWriter in;
        in.U8(info != nullptr);
        return Run(kGetVrexDSMInfo, in, [&](WireReader& r) {
            // The reply has two flags here. The first says that the caller gave a pointer, the
            // second that the service set a record behind it; when the second is 0 the caller gets
            // null.
            if (!Flag(r) || !info) return;
            if (!Flag(r)) {
                *info = nullptr;
                return;
            }
            // Decoded into a local first, so that data that fails to decode leaves no allocated
            // record behind. The caller frees the finished record with CoTaskMemFree.
            _VREXDSM_INFO value{};
            wire::DecodeVrexDsmInfo(r, &value);
            auto* record = static_cast<_VREXDSM_INFO*>(CoTaskMemAlloc(sizeof(_VREXDSM_INFO)));
            if (record == nullptr) throw std::bad_alloc();
            *record = value;
            *info = record;
        });
    }
    HRESULT GetDiskLBPolicies(const WCHAR* lunSerialNumber, _VD_LBP_DESCRIPTOR_LIST* list) override {
        WireWriter in;
        PutString(in, lunSerialNumber);
        in.U8(list != nullptr);
        return Run(kGetDiskLBPolicies, in, [&](WireReader& r) {
            if (Flag(r) && list) wire::DecodeLBPolicies(r, list);
        });
    }

private:
    // The shared form of the four calls whose only argument is a path number. Only the method
    // number tells them apart, and the stub likewise reads them in one shared case.
    HRESULT PathCall(Method m, ULONG pathId) {
        WireWriter in;
        in.U32(pathId);
        return Run(m, in, [](WireReader&) {});
    }

    // Sends the call and decodes its out-arguments (each pointer's flag is
    // read whether or not the caller gave the pointer: the stub wrote it). Data that does not
    // decode is RPC_X_BAD_STUB_DATA, with nothing written to the caller's
    // arguments that the decoder had not finished.
    template <typename Decode>
    HRESULT Run(Method m, WireWriter& in, Decode decode) {
        std::vector<uint8_t> out;
        HRESULT hr = Call(m, in, &out);
        // An empty reply has no out-arguments to decode, so the result stands alone. For methods
        // with pointer arguments the stub writes at least one flag, even when the pointers were
        // null.
        if (out.empty()) return hr;
        try {
            WireReader r(out.data(), out.size());
            decode(r);
            r.End();
        } catch (const com::WireError&) {
            return RPC_X_BAD_STUB_DATA;
        } catch (const std::bad_alloc&) {
            // Covers the decoders' own allocations, including the record of GetVrexDSMInfo. It
            // replaces the service's result, since the caller did not receive the data.
            return E_OUTOFMEMORY;
        }
        return hr;
    }
};

// ---------------------------------------------------------------- stub

HRESULT Invoke(IUnknown* object, uint32_t method, WireReader& r, WireWriter& w) {
    // The cast does not check anything: the object must be the IPathMgmt interface pointer itself.
    // In the cases below all input is read before the object is called, so a read that throws
    // leaves the object untouched.
    auto* p = static_cast<IPathMgmt*>(object);
    HRESULT hr = E_NOTIMPL;
    switch (method) {
    case kEnumVirtualDisks: {
        const bool present = Flag(r);
        // Zeroed, so Buffer is null when the object gets it; only the count comes from the client.
        _VD_INFO_BUFFER b{};
        if (present) b.ulNumEntries = r.U32();
        r.End();
        hr = p->EnumVirtualDisks(present ? &b : nullptr);
        w.U8(present);
        if (present) {
            wire::EncodeVirtualDisks(b, w);
            // The object's allocations belong to the stub once the call returns. They are freed
            // after encoding, because the reply holds its own copy.
            FreeVirtualDisks(&b);
        }
        return hr;
    }
    case kEnumeratePaths: {
        InString serial;
        GetString(r, &serial);
        const bool present = Flag(r);
        _VD_PATH_INFO_ARRAY a{};
        if (present) a.size = r.U32();
        r.End();
        // The array record and the string both live in this case's scope, so their addresses are
        // good only for the length of the call.
        hr = p->EnumeratePaths(serial.text, present ? &a : nullptr);
        w.U8(present);
        if (present) {
            wire::EncodePaths(a, w);
            FreePaths(&a);
        }
        return hr;
    }
    case kDisablePath:
    case kEnablePath:
    case kActivatePath:
    case kDeactivatePath: {
        const ULONG id = r.U32();
        r.End();
        // Four numbers share one input layout, so the method is chosen only after the read; the
        // last branch can only be kDeactivatePath, as the case labels admit nothing else.
        return method == kDisablePath ? p->DisablePath(id)
               : method == kEnablePath ? p->EnablePath(id)
               : method == kActivatePath ? p->ActivatePath(id)
                                         : p->DeactivatePath(id);
    }
    case kSetPathWeight: {
        const ULONG id = r.U32();
        const ULONG weight = r.U32();
        r.End();
        return p->SetPathWeight(id, weight);
    }
    case kSetLBPolicy: {
        InString serial;
        GetString(r, &serial);
        const ULONG policy = r.U32();
        r.End();
        return p->SetLBPolicy(serial.text, policy);
    }
    case kGetKaldoDefaultLBPolicy:
    case kSetKaldoDefaultLBPolicy: {
        // Only the set call has a leading policy value. After it the two inputs have the same
        // shape, a flag and an optional LONG, which is why they share this case.
        const LONG policy = method == kSetKaldoDefaultLBPolicy ? r.I32() : 0;
        const bool present = Flag(r);
        LONG value = present ? r.I32() : 0;
        r.End();
        hr = method == kGetKaldoDefaultLBPolicy ? p->GetKaldoDefaultLBPolicy(present ? &value : nullptr)
                                                : p->SetKaldoDefaultLBPolicy(policy, present ? &value : nullptr);
        w.U8(present);
        if (present) w.I32(value);
        return hr;
    }
    case kGetPRKey: {
        const bool present = Flag(r);
        InString serial;
        GetString(r, &serial);
        r.End();
        // Starts as zeros, so if the object fails without filling it, the reply carries eight zero
        // bytes and not leftover stack contents.
        UCHAR key[8] = {};
        hr = p->GetPRKey(present ? key : nullptr, reinterpret_cast<USHORT*>(serial.text));
        w.U8(present);
        if (present) w.Bytes(key, 8);
        return hr;
    }
    case kGetTarnwellVersionInfo: {
        ULONG ls = 0, ms = 0;
        // Zeroed for a client that sends no buffer; otherwise the client's 256 units overwrite it
        // and the object starts from them.
        WCHAR special[kSpecialBuildUnits] = {};
        const bool hasLs = Flag(r);
        if (hasLs) ls = r.U32();
        const bool hasMs = Flag(r);
        if (hasMs) ms = r.U32();
        const bool hasSpecial = Flag(r);
        if (hasSpecial) r.Units(special, kSpecialBuildUnits);
        r.End();
        hr = p->GetTarnwellVersionInfo(hasLs ? &ls : nullptr, hasMs ? &ms : nullptr,
                                       hasSpecial ? reinterpret_cast<USHORT*>(special) : nullptr);
        w.U8(hasLs);
        if (hasLs) w.U32(ls);
        w.U8(hasMs);
        if (hasMs) w.U32(ms);
        w.U8(hasSpecial);
        if (hasSpecial) w.Units(special, kSpecialBuildUnits);
        return hr;
    }
    case kGetVrexDSMInfo: {
        const bool present = Flag(r);
        r.End();
        // The object sets this to a task-allocated record or leaves it null. The second flag below
        // carries that difference to the proxy.
        _VREXDSM_INFO* info = nullptr;
        hr = p->GetVrexDSMInfo(present ? &info : nullptr);
        w.U8(present);
        if (present) {
            w.U8(info != nullptr);
            if (info) wire::EncodeVrexDsmInfo(*info, w);
            // Frees the record after it was encoded; CoTaskMemFree accepts null, so the case
            // without a record needs no test.
            CoTaskMemFree(info);
        }
        return hr;
    }
    case kGetDiskLBPolicies: {
        InString serial;
        GetString(r, &serial);
        const bool present = Flag(r);
        r.End();
        // Unlike the two enumerations, this list takes no count from the client: the object begins
        // with an empty record.
        _VD_LBP_DESCRIPTOR_LIST list{};
        hr = p->GetDiskLBPolicies(serial.text, present ? &list : nullptr);
        w.U8(present);
        if (present) {
            wire::EncodeLBPolicies(list, w);
            FreeLBPolicies(&list);
        }
        return hr;
    }
    default:
        // An unknown number is treated as malformed data, not as a method that answers E_NOTIMPL.
        throw com::WireError("no such method");
    }
}

}  // namespace

// May be called repeatedly: call_once registers the marshaller a single time, also when callers
// race.
void RegisterPathMgmtMarshaller() {
    static std::once_flag once;
    std::call_once(once, [] {
        com::Marshaller m;
        m.iid = IID_IPathMgmt;
        // The proxy shares ownership of the remote object through the shared_ptr, so the
        // connection's object lives at least as long as the proxy does.
        m.makeProxy = [](std::shared_ptr<com::RemoteObject> remote) -> IUnknown* {
            return (new PathMgmtProxy(std::move(remote)))->Unknown();
        };
        m.invoke = Invoke;
        // The reservation key is a secret: never in clear on the wire.
        m.needsPrivacy = [](uint32_t method) { return method == kGetPRKey; };
        com::RegisterMarshaller(std::move(m));
    });
}

}  // namespace tarnwell
