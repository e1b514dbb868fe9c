// An IPathMgmt for the snap-in's console tests: disks and paths the test
// sets, path commands that change the paths' states as the service does,
// results the test can force per method, and a log of the calls. Every
// text and array it returns is task-allocated, as the service's are, so a
// client that forgets to free one leaves a count behind.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "com/object.h"
#include "nt/ntdef.h"
#include "tarnwell/pathmgmt.h"

namespace lomarintest {

// One scripted disk. The member defaults make a usable entry once a test sets the serial;
// EnumVirtualDisks copies the fields out, and the path commands change `paths` in place.
struct FakeDisk {
    std::u16string serial;
    std::u16string filer = u"korvel-a";
    // Left empty, it is reported as "/vol/vol1/" followed by the serial.
    std::u16string filerPath;
    std::u16string mounts;
    LONG diskId = 1;
    USHORT lun = 0;
    ULONG policy = 3;
    // 1.5 GiB: 1.5 * 1073741824 bytes.
    ULONGLONG size = 1610612736ull;
    UINT cfMode = 7;
    bool boot = false;
    std::vector<ULONG> policies = {1, 5, 7, 2, 3, 4};
    UCHAR key[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    std::vector<_VD_PATH_INFO> paths;
};

// Copies at most room - 1 units and always writes the terminator, so room 128 keeps 127 characters
// and cuts off the rest. `room` must be at least 1, because the terminator is written even when
// nothing is copied.
inline void CopyFixed(WCHAR* out, size_t room, const std::u16string& s) {
    size_t n = 0;
    for (; n + 1 < room && n < s.size(); ++n) out[n] = s[n];
    out[n] = 0;
}

// An FCP path through initiator port `port` (its WWPN ends in `port`).
inline _VD_PATH_INFO FcpPath(ULONG dsmId, EVrexDSMPathState state, ULONG proxy, int port = 0) {
    _VD_PATH_INFO p{};
    p.pathId = dsmId;
    p.pathState = state;
    p.ProxyPathInfo = proxy;
    // Worked out from the starting state passed in, so a path built as passive or disabled starts
    // with this clear.
    p.PrimaryPathInfo = state == eEVrexDSMPathState_Active;
    // The id is split from its high byte down: 0x01020304 gives 1, 2, 3, 4. Ids that differ
    // therefore give different addresses.
    p.SCSIAddress = {static_cast<UCHAR>(dsmId >> 24), static_cast<UCHAR>(dsmId >> 16), static_cast<UCHAR>(dsmId >> 8),
                     static_cast<UCHAR>(dsmId)};
    p.initiatorType = eInitiatorType_FCP;
    p.pathWeight = 255;
    // Port 1 gives 10 11 12 13 14 15 16 01 in hex. Only the low byte of `port` is kept, so ports 0
    // to 255 stay distinct.
    for (int b = 0; b < 8; ++b) p.FCPPathInfo.initiatorFCPPortName[b] = static_cast<UCHAR>(b == 7 ? port : 0x10 + b);
    for (int b = 0; b < 8; ++b) p.FCPPathInfo.targetFCPPortName[b] = static_cast<UCHAR>(0x50 + b);
    CopyFixed(p.FCPPathInfo.InitiatorFCPAdapterName, 128, u"QLE2462-" + nt::Widen(std::to_string(port)));
    CopyFixed(p.FCPPathInfo.targetFCPAdapterName, 128, u"0a");
    return p;
}

// The proxy and primary fields keep the zero from the initializer, whatever the state is.
inline _VD_PATH_INFO IscsiPath(ULONG dsmId, EVrexDSMPathState state) {
    _VD_PATH_INFO p{};
    p.pathId = dsmId;
    p.pathState = state;
    p.SCSIAddress = {static_cast<UCHAR>(dsmId >> 24), static_cast<UCHAR>(dsmId >> 16), static_cast<UCHAR>(dsmId >> 8),
                     static_cast<UCHAR>(dsmId)};
    p.initiatorType = eInitiatorType_ISCSI;
    p.pathWeight = 255;
    CopyFixed(p.iSCSIPathInfo.initiatorName, 128, u"MS-iSCSI-Initiator-0000_0");
    CopyFixed(p.iSCSIPathInfo.hba_description, 128, u"192.0.2.101");
    CopyFixed(p.iSCSIPathInfo.iqn, 512, u"iqn.1991-05.com.microsoft:host1");
    p.iSCSIPathInfo.target_ip_address = 0xC0000265;  // 192.0.2.101
    p.iSCSIPathInfo.target_ip_port = 3260;
    return p;
}

class FakePathMgmt : public com::Object<IPathMgmt> {
public:
    // Under the lock: what the service holds, what it answers.
    std::mutex mu;
    std::vector<FakeDisk> disks;
    LONG defaultPolicy = 2;
    ULONG versionFirst = 3u << 16 | 4;
    // The unsigned suffix matters: 35384 shifted by 16 is above the range of a signed 32-bit int.
    ULONG versionSecond = 35384u << 16 | 2230;
    std::u16string specialBuild;
    // Keyed by the bare method name, with no arguments. A key that matches no method name has no
    // effect.
    std::map<std::string, HRESULT> results;  // a method's forced result
    std::vector<std::string> calls;

    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // adding calls.
    std::vector<std::string> Calls() {
        std::lock_guard g(mu);
        return calls;
    }
    // Stays in force until it is replaced; forcing S_OK restores normal behaviour. Any other
    // value, success codes such as S_FALSE included, makes the method return early without doing
    // its work.
    void Force(const std::string& method, HRESULT hr) {
        std::lock_guard g(mu);
        results[method] = hr;
    }

    // The client owns the result: it must free each entry's texts and descriptor array before the
    // buffer, since the buffer holds the only pointers to them. A forced result returns before the
    // call is logged and before `b` is written.
    HRESULT EnumVirtualDisks(_VD_INFO_BUFFER* b) override {
        std::lock_guard g(mu);
        if (HRESULT hr = Forced("EnumVirtualDisks"); hr != S_OK) return hr;
        calls.push_back("EnumVirtualDisks");
        b->ulNumEntries = 0;
        b->Buffer = nullptr;
        // No disks is a success with a count of 0 and a null buffer, so there is nothing to free.
        if (disks.empty()) return S_OK;
        auto* v = static_cast<_VD_INFO*>(CoTaskMemAlloc(disks.size() * sizeof(_VD_INFO)));
        for (size_t i = 0; i < disks.size(); ++i) {
            const FakeDisk& d = disks[i];
            _VD_INFO& r = v[i];
            // The task memory arrives uninitialized. Clearing the entry keeps the mount text and
            // descriptor pointers null when the disk has none, so a client can free them without a
            // check.
            r = _VD_INFO{};
            r.virtualDiskType = eVirtualDiskType_LUN;
            r.szDiskInstance = Text(u"MPIO\\Disk&Ven_KORVEL&Prod_LUN\\" + d.serial);
            r.szFilerName = Text(d.filer);
            r.szFilerDiskPath = Text(d.filerPath.empty() ? u"/vol/vol1/" + d.serial : d.filerPath);
            r.uiFilerCfMode = d.cfMode;
            r.szDiskSerialNum = Text(d.serial);
            if (!d.mounts.empty()) r.szHostMountPaths = Text(d.mounts);
            r.bBootOrSystemDisk = d.boot;
            r.Lun = d.lun;
            r.LBPolicy = d.policy;
            r.uiDiskSize = d.size;
            r.DiskID = d.diskId;
            r.loadBalancePolicies.ulNumberDescriptors = static_cast<ULONG>(d.policies.size());
            if (!d.policies.empty()) {
                r.loadBalancePolicies.LBPDescriptors =
                    static_cast<ULONG*>(CoTaskMemAlloc(d.policies.size() * sizeof(ULONG)));
                std::copy(d.policies.begin(), d.policies.end(), r.loadBalancePolicies.LBPDescriptors);
            }
            std::copy(std::begin(d.key), std::end(d.key), r.ucReservationKey);
        }
        b->ulNumEntries = static_cast<ULONG>(disks.size());
        b->Buffer = v;
        return S_OK;
    }
    HRESULT EnumeratePaths(const WCHAR* serial, _VD_PATH_INFO_ARRAY* a) override {
        std::lock_guard g(mu);
        // Emptied before any return, so a forced error or an unknown serial still leaves the
        // client with a zero count and a null array.
        a->size = 0;
        a->pArray = nullptr;
        if (HRESULT hr = Forced("EnumeratePaths"); hr != S_OK) return hr;
        calls.push_back("EnumeratePaths " + nt::Narrow(serial));
        FakeDisk* d = Disk(serial);
        if (d == nullptr) return KMP_E_LUN_NOT_FOUND;
        if (d->paths.empty()) return S_OK;
        a->pArray = static_cast<_VD_PATH_INFO*>(CoTaskMemAlloc(d->paths.size() * sizeof(_VD_PATH_INFO)));
        std::copy(d->paths.begin(), d->paths.end(), a->pArray);
        a->size = static_cast<ULONG>(d->paths.size());
        return S_OK;
    }
    HRESULT DisablePath(ULONG id) override { return PathOp("DisablePath", id, eEVrexDSMPathState_Disabled); }
    // Enabling leads to passive, not active, just as DeactivatePath does; only the log tells the
    // two apart.
    HRESULT EnablePath(ULONG id) override { return PathOp("EnablePath", id, eEVrexDSMPathState_Passive); }
    HRESULT ActivatePath(ULONG id) override { return PathOp("ActivatePath", id, eEVrexDSMPathState_Active); }
    HRESULT DeactivatePath(ULONG id) override { return PathOp("DeactivatePath", id, eEVrexDSMPathState_Passive); }
    HRESULT SetPathWeight(ULONG id, ULONG weight) override {
        std::lock_guard g(mu);
        // The id is logged as eight hex digits and the weight in decimal: "SetPathWeight 01000002
        // 10".
        calls.push_back("SetPathWeight " + Hex(id) + " " + std::to_string(weight));
        if (HRESULT hr = Forced("SetPathWeight"); hr != S_OK) return hr;
        _VD_PATH_INFO* p = Path(id);
        if (p == nullptr) return KMP_E_LUN_NOT_FOUND;
        p->pathWeight = weight;
        return S_OK;
    }
    HRESULT SetLBPolicy(const WCHAR* serial, ULONG policy) override {
        std::lock_guard g(mu);
        // Logged before the forced result is looked up, so a test can see an attempt that was made
        // to fail.
        calls.push_back("SetLBPolicy " + nt::Narrow(serial) + " " + std::to_string(policy));
        if (HRESULT hr = Forced("SetLBPolicy"); hr != S_OK) return hr;
        FakeDisk* d = Disk(serial);
        if (d == nullptr) return KMP_E_LUN_NOT_FOUND;
        d->policy = policy;
        return S_OK;
    }
    HRESULT GetKaldoDefaultLBPolicy(LONG* p) override {
        std::lock_guard g(mu);
        if (HRESULT hr = Forced("GetKaldoDefaultLBPolicy"); hr != S_OK) return hr;
        *p = defaultPolicy;
        return S_OK;
    }
    HRESULT SetKaldoDefaultLBPolicy(LONG policy, LONG* reboot) override {
        std::lock_guard g(mu);
        calls.push_back("SetKaldoDefaultLBPolicy " + std::to_string(policy));
        if (HRESULT hr = Forced("SetKaldoDefaultLBPolicy"); hr != S_OK) return hr;
        // Changes only the default; the policy of each disk in `disks` stays as it was.
        defaultPolicy = policy;
        *reboot = 1;
        return S_OK;
    }
    HRESULT GetPRKey(UCHAR[8], USHORT*) override { return E_NOTIMPL; }
    HRESULT GetTarnwellVersionInfo(ULONG* ls, ULONG* ms, USHORT* special) override {
        std::lock_guard g(mu);
        calls.push_back("GetTarnwellVersionInfo");
        if (HRESULT hr = Forced("GetTarnwellVersionInfo"); hr != S_OK) return hr;
        *ls = versionFirst;
        *ms = versionSecond;
        // The caller's buffer must hold 256 units; a longer text is cut to 255 and terminated.
        CopyFixed(reinterpret_cast<WCHAR*>(special), 256, specialBuild);
        return S_OK;
    }
    HRESULT GetVrexDSMInfo(_VREXDSM_INFO**) override { return E_NOTIMPL; }
    HRESULT GetDiskLBPolicies(const WCHAR*, _VD_LBP_DESCRIPTOR_LIST*) override { return E_NOTIMPL; }

private:
    // The room is the exact length plus the terminator, so nothing is cut. An empty string still
    // yields an allocation, not null.
    static WCHAR* Text(const std::u16string& s) {
        auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
        CopyFixed(p, s.size() + 1, s);
        return p;
    }
    static std::string Hex(ULONG v) {
        char t[16];
        std::snprintf(t, sizeof t, "%08X", static_cast<unsigned>(v));
        return t;
    }
    // Expects the caller to hold `mu`, as Disk and Path do. The mutex is not recursive, so locking
    // it again here would hang or worse.
    HRESULT Forced(const std::string& method) {
        auto it = results.find(method);
        return it == results.end() ? S_OK : it->second;
    }
    // Matches the whole serial, case included, and the first disk wins if two share one. The
    // pointer leads into `disks`, so use it only while the lock is held.
    FakeDisk* Disk(const WCHAR* serial) {
        for (FakeDisk& d : disks)
            if (d.serial == serial) return &d;
        return nullptr;
    }
    // Searches across all disks, because path commands carry no serial. Path ids must be unique
    // over the whole fake, or only the first match is changed.
    _VD_PATH_INFO* Path(ULONG id) {
        for (FakeDisk& d : disks)
            for (_VD_PATH_INFO& p : d.paths)
                if (p.pathId == id) return &p;
        return nullptr;
    }
    // `what` is both the log prefix and the key for a forced result, so it must equal the method's
    // name. ActivatePath(0x01000002) logs "ActivatePath 01000002", then sets that path active. The
    // earlier state is not checked, and the disk's other paths keep theirs.
    HRESULT PathOp(const char* what, ULONG id, EVrexDSMPathState state) {
        std::lock_guard g(mu);
        calls.push_back(std::string(what) + " " + Hex(id));
        if (HRESULT hr = Forced(what); hr != S_OK) return hr;
        _VD_PATH_INFO* p = Path(id);
        if (p == nullptr) return KMP_E_LUN_NOT_FOUND;
        p->pathState = state;
        return S_OK;
    }
};

}  // namespace lomarintest
