// An IPathMgmt with canned data, for the tests and benchmarks of the
// marshalling: `luns` virtual disks of `paths` paths each, alternately FCP
// and iSCSI, every string and array allocated as the service allocates them.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "com/objbase.h"
#include "com/object.h"
#include "com/remoting.h"
#include "tarnwell/pathmgmt.h"

namespace tarnwelltest {

// Answers IPathMgmt calls from two counts, the number of LUNs and of paths per LUN, without any
// real disk behind them. The LUN index ties the answers together: Serial turns it into the text
// that EnumVirtualDisks hands out, Find turns that text back into the index, and FillPath puts the
// index into the low byte of the path id, where PathOp looks for it. A caller can therefore
// enumerate disks, pass a serial to EnumeratePaths and pass an id from there to a path operation.
// Some setters keep their argument in a field for a test to read back.
inline WCHAR* TaskText(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (p == nullptr) return nullptr;
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = 0;
    return p;
}

// The modulo holds the number to four digits, so LUN 7 gives Kd7Rz0aQ0007 and the text fits the
// buffer. LUN 10000 would repeat the serial of LUN 0, and Find would then return 0.
inline std::u16string Serial(ULONG lun) {
    char text[24];
    std::snprintf(text, sizeof text, "Kd7Rz0aQ%04u", static_cast<unsigned>(lun % 10000));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// room counts WCHARs, including the terminator, and must be at least 1 because the zero is written
// even when nothing is copied. Longer text is cut: room 4 and "abcdef" leave "abc".
inline void CopyText(WCHAR* out, size_t room, const std::u16string& s) {
    size_t n = 0;
    for (; n + 1 < room && n < s.size(); ++n) out[n] = s[n];
    out[n] = 0;
}

// The path `k` of LUN `lun` as the canned service fills it.
inline void FillPath(ULONG lun, ULONG k, _VD_PATH_INFO* p) {
    *p = _VD_PATH_INFO{};
    // The top byte repeats the first number of SCSIAddress and the low byte carries the LUN: LUN
    // 5, path 1 gives 0x03000005. Ids within a LUN repeat from the fifth path on, since k enters
    // modulo 4.
    p->pathId = (2u + k % 4) << 24 | (lun & 0xFF);
    p->pathState = k == 0 ? eEVrexDSMPathState_Active : eEVrexDSMPathState_Passive;
    p->ProxyPathInfo = k % 2;
    p->PrimaryPathInfo = k == 0;
    p->SCSIAddress = {static_cast<UCHAR>(2 + k % 4), 0, static_cast<UCHAR>(k), static_cast<UCHAR>(lun)};
    p->pathWeight = k + 1;
    // Only the block that matches initiatorType is filled, so a reader must look at the type
    // first.
    if (k % 2 == 0) {
        p->initiatorType = eInitiatorType_FCP;
        for (int b = 0; b < 8; ++b) p->FCPPathInfo.initiatorFCPPortName[b] = static_cast<UCHAR>(0x10 + b);
        CopyText(p->FCPPathInfo.InitiatorFCPAdapterName, 128, u"fc" + std::u16string(1, u'0' + static_cast<char16_t>(k % 10)));
        CopyText(p->FCPPathInfo.targetFCPAdapterName, 128, u"0a");
        for (int b = 0; b < 8; ++b) p->FCPPathInfo.targetFCPPortName[b] = static_cast<UCHAR>(0x50 + b);
    } else {
        p->initiatorType = eInitiatorType_ISCSI;
        CopyText(p->iSCSIPathInfo.initiatorName, 128, u"Microsoft iSCSI Initiator-0");
        CopyText(p->iSCSIPathInfo.targetName, 128, u"iqn.1992-08.com.korvel:sn.101");
        CopyText(p->iSCSIPathInfo.iqn, 512, u"iqn.1991-05.com.microsoft:host1");
        p->iSCSIPathInfo.target_ip_address = 0xC000020A;
        p->iSCSIPathInfo.target_ip_port = 3260;
    }
}

class CannedPathMgmt : public com::Object<IPathMgmt> {
public:
    CannedPathMgmt(ULONG luns = 3, ULONG paths = 4) : luns_(luns), paths_(paths) {}

    HRESULT EnumVirtualDisks(_VD_INFO_BUFFER* b) override {
        if (b == nullptr) return E_POINTER;
        // With no LUNs the call succeeds without touching the buffer, so the caller must have
        // cleared it beforehand.
        if (luns_ == 0) return S_OK;
        auto* v = static_cast<_VD_INFO*>(CoTaskMemAlloc(luns_ * sizeof(_VD_INFO)));
        if (v == nullptr) return E_OUTOFMEMORY;
        for (ULONG i = 0; i < luns_; ++i) {
            _VD_INFO& d = v[i];
            // The task allocator returns uninitialised memory. This reset is what makes the
            // strings not set below null pointers.
            d = _VD_INFO{};
            d.virtualDiskType = eVirtualDiskType_LUN;
            d.szDiskInstance = TaskText(u"MPIO\\\\Disk&Ven_KORVEL&Prod_LUN\\\\" + Serial(i) + u"_0");
            d.szFilerName = TaskText(u"korvel-a");
            d.szFilerDiskPath = TaskText(u"/vol/vol1/lun" + Serial(i));
            d.uiFilerCfMode = 7;
            d.szDiskSerialNum = TaskText(Serial(i));
            // Odd LUNs keep null volume and mount strings, so one enumeration covers both present
            // and absent text.
            if (i % 2 == 0) {
                d.szVolumeName = TaskText(u"\\\\?\\Volume{3c1f0e2a-0000-0000-0000-00000000000" + std::u16string(1, u'0' + static_cast<char16_t>(i % 10)) + u"}\\");
                d.szHostMountPaths = TaskText(u"E:\\, C:\\mnt\\lun");
                d.bVolumeHasMountPoints = 1;
            }
            d.SCSIPortNumber = 2;
            d.TargetId = 0;
            d.Lun = static_cast<USHORT>(i);
            d.ulKaldoVersion = 0x07030100;
            d.LBPolicy = 3;
            // The ull suffix makes the product 64-bit: LUN 3 has 4294967296 bytes, one more than
            // 32 bits can hold.
            d.uiDiskSize = 1073741824ull * (i + 1);
            d.DiskID = static_cast<LONG>(i + 1);
            // The count must equal the number of slots filled below, because the array itself
            // carries no length.
            d.loadBalancePolicies.ulNumberDescriptors = 3;
            d.loadBalancePolicies.LBPDescriptors = static_cast<ULONG*>(CoTaskMemAlloc(3 * sizeof(ULONG)));
            d.loadBalancePolicies.LBPDescriptors[0] = 1;
            d.loadBalancePolicies.LBPDescriptors[1] = 2;
            d.loadBalancePolicies.LBPDescriptors[2] = 3;
            for (int k = 0; k < 8; ++k) d.ucReservationKey[k] = static_cast<UCHAR>(0xA0 + k);
        }
        b->Buffer = v;
        b->ulNumEntries = luns_;
        return S_OK;
    }
    HRESULT EnumeratePaths(const WCHAR* serial, _VD_PATH_INFO_ARRAY* a) override {
        if (serial == nullptr || a == nullptr) return E_POINTER;
        // Cleared before the lookup, so a caller that gets an error finds a null array; size is
        // left as it was.
        a->pArray = nullptr;
        const ULONG lun = Find(serial);
        if (lun == kNone) return KMP_E_LUN_NOT_FOUND;
        auto* p = static_cast<_VD_PATH_INFO*>(CoTaskMemAlloc(paths_ * sizeof(_VD_PATH_INFO)));
        if (p == nullptr) return E_OUTOFMEMORY;
        for (ULONG k = 0; k < paths_; ++k) FillPath(lun, k, &p[k]);
        a->pArray = p;
        a->size = paths_;
        return S_OK;
    }
    // The four path operations change no state: they only check the id, and a later EnumeratePaths
    // still shows path 0 as the active one.
    HRESULT DisablePath(ULONG id) override { return PathOp(id); }
    HRESULT EnablePath(ULONG id) override { return PathOp(id); }
    HRESULT ActivatePath(ULONG id) override { return PathOp(id); }
    HRESULT DeactivatePath(ULONG id) override { return PathOp(id); }
    HRESULT SetPathWeight(ULONG id, ULONG weight) override {
        // Stored before the id is checked, so a refused call also leaves its weight here.
        // SetLBPolicy stores its value only once the serial is found.
        lastWeight = weight;
        return PathOp(id);
    }
    HRESULT SetLBPolicy(const WCHAR* serial, ULONG policy) override {
        if (serial == nullptr) return E_POINTER;
        if (Find(serial) == kNone) return KMP_E_LUN_NOT_FOUND;
        lastPolicy = policy;
        return S_OK;
    }
    HRESULT GetKaldoDefaultLBPolicy(LONG* p) override {
        if (p == nullptr) return E_POINTER;
        *p = defaultPolicy_;
        return S_OK;
    }
    // Takes any policy value, which GetKaldoDefaultLBPolicy then returns. A null reboot pointer is
    // refused before the old default is replaced.
    HRESULT SetKaldoDefaultLBPolicy(LONG policy, LONG* reboot) override {
        if (reboot == nullptr) return E_POINTER;
        defaultPolicy_ = policy;
        *reboot = 1;
        return S_OK;
    }
    // serial is typed as USHORT but read as zero-terminated WCHAR text. An unknown serial gives
    // E_INVALIDARG here, unlike the other lookups, and the key holds the same bytes as
    // ucReservationKey.
    HRESULT GetPRKey(UCHAR key[8], USHORT* serial) override {
        if (key == nullptr || serial == nullptr) return E_POINTER;
        if (Find(reinterpret_cast<const WCHAR*>(serial)) == kNone) return E_INVALIDARG;
        for (int k = 0; k < 8; ++k) key[k] = static_cast<UCHAR>(0xA0 + k);
        return S_OK;
    }
    // Each number packs two 16-bit parts, the first in the high half: 3 and 4 give 0x00030004. The
    // shift of 35468 needs the unsigned literal, as the result exceeds a signed 32-bit value.
    HRESULT GetTarnwellVersionInfo(ULONG* ls, ULONG* ms, USHORT* special) override {
        if (ls == nullptr || ms == nullptr || special == nullptr) return E_POINTER;
        *ls = 3u << 16 | 4;
        *ms = 35468u << 16 | 1335;
        CopyText(reinterpret_cast<WCHAR*>(special), 256, u"lab build");
        return S_OK;
    }
    HRESULT GetVrexDSMInfo(_VREXDSM_INFO** info) override {
        if (info == nullptr) return E_POINTER;
        auto* r = static_cast<_VREXDSM_INFO*>(CoTaskMemAlloc(sizeof(_VREXDSM_INFO)));
        if (r == nullptr) return E_OUTOFMEMORY;
        *r = _VREXDSM_INFO{};
        r->VrexDSMPresent = 1;
        r->versionInfo.VrexDSMDrv = {3, 4, 35384, 2230, "Tue Mar 04 10:00:00 2008"};
        *info = r;
        return S_OK;
    }
    // Lists policies 1 and 3, while EnumVirtualDisks lists three for the same LUN, so a test can
    // tell which call filled a list.
    HRESULT GetDiskLBPolicies(const WCHAR* serial, _VD_LBP_DESCRIPTOR_LIST* list) override {
        if (serial == nullptr || list == nullptr) return E_POINTER;
        if (Find(serial) == kNone) return KMP_E_LUN_NOT_FOUND;
        list->LBPDescriptors = static_cast<ULONG*>(CoTaskMemAlloc(2 * sizeof(ULONG)));
        list->LBPDescriptors[0] = 1;
        list->LBPDescriptors[1] = 3;
        list->ulNumberDescriptors = 2;
        return S_OK;
    }

    // Who made the last call, as the service would see it.
    std::string lastCaller;
    ULONG lastWeight = 0;
    ULONG lastPolicy = 0;

private:
    // Cannot clash with a real index, since Find returns only values below luns_.
    static constexpr ULONG kNone = 0xFFFFFFFFu;
    // Records the caller before searching, so a failed lookup counts too; without a call context
    // the previous caller stays. Operations that take a path id do not come through here and leave
    // lastCaller alone. The serial must not be null.
    ULONG Find(const WCHAR* serial) {
        if (const com::CallContext* c = com::CurrentCallContext()) lastCaller = c->callerHost + "/" + c->callerUser;
        const std::u16string s(serial);
        for (ULONG i = 0; i < luns_; ++i)
            if (Serial(i) == s) return i;
        return kNone;
    }
    // Checks only the low byte: with three LUNs 0x03000002 passes and 0x02000003 does not. The
    // path part of the id is ignored.
    HRESULT PathOp(ULONG id) { return (id & 0xFF) < luns_ ? S_OK : KMP_E_LUN_NOT_FOUND; }

    ULONG luns_, paths_;
    LONG defaultPolicy_ = 3;
};

}  // namespace tarnwelltest
