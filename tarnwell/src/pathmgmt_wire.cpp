// IPathMgmt's records on the wire (see tarnwell/pathmgmt_wire.h).

#include "tarnwell/pathmgmt_wire.h"

#include <memory>
#include <new>

#include "com/objbase.h"

namespace tarnwell {

using com::WireError;
using com::WireReader;
using com::WireWriter;

namespace {

// A pointer member's 4 bytes: non-zero when the data follows.
constexpr uint32_t kPresent = 0x00020000u;

// Sends only whether a pointer was set, never its address. The decoders test for non-zero and do
// not compare with kPresent.
uint32_t Ref(const void* p) { return p != nullptr ? kPresent : 0; }

// The string members of _VD_INFO in the order of their offsets.
constexpr WCHAR* _VD_INFO::*kStrings[] = {
    &_VD_INFO::szDiskInstance, &_VD_INFO::szUNCDiskPath,      &_VD_INFO::szFilerName,
    &_VD_INFO::szFilerDiskPath, &_VD_INFO::szVolumeName,      &_VD_INFO::szDiskSerialNum,
    &_VD_INFO::szBackedBySnapPath, &_VD_INFO::szHostMountPaths, &_VD_INFO::szIPAddress,
};

template <typename T>
T* TaskArray(size_t n) {
    // A zero count gives null without an allocation, so an empty array looks the same as an absent
    // one.
    if (n == 0) return nullptr;
    void* p = CoTaskMemAlloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    // The zeros matter for clean-up: pointer members that were not reached by a failed decode are
    // null, and freeing null does nothing.
    std::memset(p, 0, n * sizeof(T));
    return static_cast<T*>(p);
}

// The codes of a descriptor list after its fixed part.
ULONG* DecodeCodes(WireReader& r, uint32_t expected) {
    const uint32_t n = r.Count(4);
    // The count travels twice, in the fixed part and again before the codes. Both must agree: a
    // record that says 3 with a list that says 2 is refused, or the client would index past a
    // two-element array. A list marked present must also hold at least one code.
    if (n != expected || n == 0) throw WireError("a policy list whose count does not match its record");
    ULONG* codes = TaskArray<ULONG>(n);
    for (uint32_t k = 0; k < n; ++k) codes[k] = r.U32();
    return codes;
}

void EncodeCodes(const _VD_LBP_DESCRIPTOR_LIST& list, WireWriter& w) {
    // A null list writes nothing here; its zero flag in the fixed part already tells the reader
    // not to expect codes.
    if (list.LBPDescriptors == nullptr) return;
    w.U32(list.ulNumberDescriptors);
    for (ULONG k = 0; k < list.ulNumberDescriptors; ++k) w.U32(list.LBPDescriptors[k]);
}

}  // namespace

// Frees the codes but not the list record, which belongs to the caller. Resetting the pointer and
// count makes a second call harmless.
void FreeLBPolicies(_VD_LBP_DESCRIPTOR_LIST* list) {
    if (list == nullptr) return;
    CoTaskMemFree(list->LBPDescriptors);
    list->LBPDescriptors = nullptr;
    list->ulNumberDescriptors = 0;
}

// Frees in depth: each record's nine strings and its policy list, then the array. It also takes a
// buffer that was only partly decoded, provided that the undecoded pointers are null. The buffer
// record itself stays with the caller, emptied.
void FreeVirtualDisks(_VD_INFO_BUFFER* buffer) {
    if (buffer == nullptr) return;
    if (buffer->Buffer != nullptr) {
        for (ULONG i = 0; i < buffer->ulNumEntries; ++i) {
            _VD_INFO& v = buffer->Buffer[i];
            // Walking kStrings keeps this in step with the encoder and decoder: a string member
            // added to that table is freed here too.
            for (auto member : kStrings) {
                CoTaskMemFree(v.*member);
                v.*member = nullptr;
            }
            FreeLBPolicies(&v.loadBalancePolicies);
        }
        CoTaskMemFree(buffer->Buffer);
    }
    buffer->Buffer = nullptr;
    buffer->ulNumEntries = 0;
}

// One free is enough, as path records hold their text in fixed arrays and own no further memory.
void FreePaths(_VD_PATH_INFO_ARRAY* paths) {
    if (paths == nullptr) return;
    CoTaskMemFree(paths->pArray);
    paths->pArray = nullptr;
    paths->size = 0;
}

namespace wire {

// Writes one record's 112 bytes, with the running offset beside each field. Pointers become 4-byte
// flags, so the layout does not depend on the process's pointer size. Padding is written as
// explicit zeros, so no stray memory is sent. DecodeVdInfoFixed() reads the same sequence and must
// change together with it.
void EncodeVdInfoFixed(const _VD_INFO& v, WireWriter& w) {
    w.I32(v.virtualDiskType);                 // 0
    w.U32(Ref(v.szDiskInstance));             // 4
    w.U32(Ref(v.szUNCDiskPath));              // 8
    w.U32(Ref(v.szFilerName));                // 12
    w.U32(Ref(v.szFilerDiskPath));            // 16
    w.U32(v.uiFilerCfMode);                   // 20
    w.U32(Ref(v.szVolumeName));               // 24
    w.U32(Ref(v.szDiskSerialNum));            // 28
    w.U8(v.bSnapShot);                        // 32
    w.Zeros(3);
    w.U32(Ref(v.szBackedBySnapPath));         // 36
    w.U32(Ref(v.szHostMountPaths));           // 40
    w.U32(Ref(v.szIPAddress));                // 44
    w.U8(v.bShared);                          // 48
    w.U8(v.bPelvSrc);                         // 49
    w.U8(v.bBootOrSystemDisk);                // 50
    w.U8(v.bVolumeHasMountPoints);            // 51
    w.U16(v.SCSIPortNumber);                  // 52
    w.U16(v.BusNumber);                       // 54
    w.U16(v.TargetId);                        // 56
    w.U16(v.Lun);                             // 58
    w.U32(v.ulKaldoVersion);                  // 60
    w.U32(v.LBPolicy);                        // 64
    w.U8(v.bReadOnly);                        // 68
    w.Zeros(3);
    w.U64(v.uiDiskSize);                      // 72
    w.I32(v.DiskID);                          // 80
    w.U32(v.dwDiskSignature);                 // 84
    w.I32(v.iLunRestoreStatus);               // 88
    w.U32(v.loadBalancePolicies.ulNumberDescriptors);  // 92
    w.U32(Ref(v.loadBalancePolicies.LBPDescriptors));  // 96
    w.Bytes(v.ucReservationKey, 8);           // 100
    w.Zeros(4);                               // 108: padding to 112
}

// Layout: the count, the buffer's flag, all fixed records, and then each record's strings and
// policy codes in record order. The fixed parts come first, so the reader can check the count
// against the data before it allocates.
void EncodeVirtualDisks(const _VD_INFO_BUFFER& b, WireWriter& w) {
    const ULONG n = b.Buffer != nullptr ? b.ulNumEntries : 0;
    // The count goes out even when Buffer is null, so a service can report a count without sending
    // records.
    w.U32(b.ulNumEntries);
    w.U32(Ref(b.Buffer));
    if (b.Buffer == nullptr) return;
    // An estimate that saves regrowth, with 160 bytes allowed per record for its strings and
    // codes. Longer text does not break anything, since this only reserves room.
    w.Reserve(w.Size() + n * (kVdInfoSize + 160));
    for (ULONG i = 0; i < n; ++i) EncodeVdInfoFixed(b.Buffer[i], w);
    for (ULONG i = 0; i < n; ++i) {
        const _VD_INFO& v = b.Buffer[i];
        for (auto member : kStrings)
            if (v.*member != nullptr) w.String(v.*member);
        EncodeCodes(v.loadBalancePolicies, w);
    }
}

namespace {

// The fixed part of one record: the string members hold kPresent or null
// until their data is read.
void DecodeVdInfoFixed(WireReader& r, _VD_INFO* v, bool* present) {
    // The record is cut out first and read through its own reader, so a slip in the field sequence
    // cannot run into the next record.
    const uint8_t* p = r.Take(kVdInfoSize);
    WireReader f(p, kVdInfoSize);
    const auto ref = [&](int slot) { present[slot] = f.U32() != 0; };
    v->virtualDiskType = static_cast<EVirtualDiskType>(f.I32());
    // Slots follow kStrings, not the order of all fields: 0 to 3 are the strings before
    // uiFilerCfMode, 4 and 5 those after it, and 6 to 8 those after bSnapShot.
    ref(0); ref(1); ref(2); ref(3);
    v->uiFilerCfMode = f.U32();
    ref(4); ref(5);
    v->bSnapShot = f.U8();
    f.Skip(3);
    ref(6); ref(7); ref(8);
    v->bShared = f.U8();
    v->bPelvSrc = f.U8();
    v->bBootOrSystemDisk = f.U8();
    v->bVolumeHasMountPoints = f.U8();
    v->SCSIPortNumber = f.U16();
    v->BusNumber = f.U16();
    v->TargetId = f.U16();
    v->Lun = f.U16();
    v->ulKaldoVersion = f.U32();
    v->LBPolicy = f.U32();
    v->bReadOnly = f.U8();
    f.Skip(3);
    v->uiDiskSize = f.U64();
    v->DiskID = f.I32();
    v->dwDiskSignature = f.U32();
    v->iLunRestoreStatus = f.I32();
    v->loadBalancePolicies.ulNumberDescriptors = f.U32();
    // Slot 9 is the policy list, which is not a string and so has no entry in kStrings.
    present[9] = f.U32() != 0;
    f.Bytes(v->ucReservationKey, 8);
    f.Skip(4);
    f.End();
}

}  // namespace

// Builds the result in a local record and hands it over only at the end, so a failed decode leaves
// the caller's record as it was. On success the caller owns the array and all it points to, and
// can release it with FreeVirtualDisks().
void DecodeVirtualDisks(WireReader& r, _VD_INFO_BUFFER* out) {
    _VD_INFO_BUFFER b{};
    b.ulNumEntries = r.U32();
    const bool hasBuffer = r.U32() != 0;
    // A count without a buffer is passed on as it came, with Buffer null. No array is allocated,
    // so a reader must test Buffer before using the count as a length.
    if (!hasBuffer || b.ulNumEntries == 0) {
        *out = b;
        return;
    }
    // Dividing avoids the overflow that multiplying the count could cause. With 300 bytes left and
    // 112 per record, 300 / 112 is 2, so a count of 3 is refused before anything is allocated.
    if ( b.ulNumEntries > r.Left() / kVdInfoSize) throw WireError("a record count larger than the data");
    const ULONG n = b.ulNumEntries;
    // Ten flags per record, cleared by the trailing parentheses: record 2 uses entries 20 to 29,
    // with its policy list at 29. They must outlive the first loop, because the strings come only
    // after all fixed parts.
    std::unique_ptr<bool[]> present(new bool[static_cast<size_t>(n) * 10]());
    b.Buffer = TaskArray<_VD_INFO>(n);
    try {
        for (ULONG i = 0; i < n; ++i) DecodeVdInfoFixed(r, &b.Buffer[i], &present[static_cast<size_t>(i) * 10]);
        for (ULONG i = 0; i < n; ++i) {
            _VD_INFO& v = b.Buffer[i];
            const bool* p = &present[static_cast<size_t>(i) * 10];
            for (int s = 0; s < 9; ++s)
                if (p[s]) v.*kStrings[s] = r.TaskString(kMaxStringUnits);
            if (p[9]) {
                v.loadBalancePolicies.LBPDescriptors = DecodeCodes(r, v.loadBalancePolicies.ulNumberDescriptors);
            } else if (v.loadBalancePolicies.ulNumberDescriptors != 0) {
                // A count without its array would send the client past the end.
                throw WireError("a policy count without its list");
            }
        }
    } catch (...) {
        // Releases whatever had been decoded. Strings not yet read are still null, so a record
        // that stopped halfway is freed correctly.
        FreeVirtualDisks(&b);
        throw;
    }
    *out = b;
}

// Writes one path record of 2644 bytes without any pointers. The first group ends at 24, the FCP
// part takes 536 bytes up to 560, and the iSCSI part takes 2080 up to 2640, where the weight
// follows. Name lengths are in 16-bit units, so 128 units advance the offset by 256.
void EncodePathInfo(const _VD_PATH_INFO& p, WireWriter& w) {
    w.U32(p.pathId);                                     // 0
    w.I32(p.pathState);                                  // 4
    w.U32(p.ProxyPathInfo);                              // 8
    w.U32(p.PrimaryPathInfo);                            // 12
    w.U8(p.SCSIAddress.port);                            // 16
    w.U8(p.SCSIAddress.bus);
    w.U8(p.SCSIAddress.target);
    w.U8(p.SCSIAddress.Lun);
    w.I32(p.initiatorType);                              // 20
    const _VD_FCP_PATH_INFO& f = p.FCPPathInfo;          // 24
    w.Bytes(f.initiatorFCPPortName, 8);                  // +0
    w.Units(f.InitiatorFCPAdapterName, 128);             // +8
    w.Units(f.targetFCPAdapterName, 128);                // +264
    w.Bytes(f.targetFCPNodeName, 8);                     // +520
    w.Bytes(f.targetFCPPortName, 8);                     // +528
    const _VD_ISCSI_PATH_INFO& s = p.iSCSIPathInfo;      // 560
    w.Units(s.initiatorName, 128);                       // +0
    w.Units(s.hba_description, 128);                     // +256
    w.Units(s.targetName, 128);                          // +512
    w.Units(s.targetAdapterName, 128);                   // +768
    w.Units(s.iqn, 512);                                 // +1024
    w.U32(s.hba_id);                                     // +2048
    w.U32(s.portal_id);                                  // +2052
    w.U32(s.target_ip_address);                          // +2056
    w.Bytes(s.target_ipv6_address, 16);                  // +2060
    w.U32(s.target_ip_port);                             // +2076
    w.U32(p.pathWeight);                                 // 2640
}

// Reads the fields in the encoder's order, straight into the caller's record. The fixed arrays are
// copied at full length, whatever the length of the text in them.
void DecodePathInfo(WireReader& r, _VD_PATH_INFO* p) {
    p->pathId = r.U32();
    p->pathState = static_cast<EVrexDSMPathState>(r.I32());
    p->ProxyPathInfo = r.U32();
    p->PrimaryPathInfo = r.U32();
    p->SCSIAddress.port = r.U8();
    p->SCSIAddress.bus = r.U8();
    p->SCSIAddress.target = r.U8();
    p->SCSIAddress.Lun = r.U8();
    p->initiatorType = static_cast<EInitiatorType>(r.I32());
    _VD_FCP_PATH_INFO& f = p->FCPPathInfo;
    r.Bytes(f.initiatorFCPPortName, 8);
    r.Units(f.InitiatorFCPAdapterName, 128);
    r.Units(f.targetFCPAdapterName, 128);
    r.Bytes(f.targetFCPNodeName, 8);
    r.Bytes(f.targetFCPPortName, 8);
    _VD_ISCSI_PATH_INFO& s = p->iSCSIPathInfo;
    r.Units(s.initiatorName, 128);
    r.Units(s.hba_description, 128);
    r.Units(s.targetName, 128);
    r.Units(s.targetAdapterName, 128);
    r.Units(s.iqn, 512);
    s.hba_id = r.U32();
    s.portal_id = r.U32();
    s.target_ip_address = r.U32();
    r.Bytes(s.target_ipv6_address, 16);
    s.target_ip_port = r.U32();
    p->pathWeight = r.U32();
}

// The size is sent even without an array, so the count survives when the service returns no
// records.
void EncodePaths(const _VD_PATH_INFO_ARRAY& a, WireWriter& w) {
    w.U32(a.size);
    w.U32(Ref(a.pArray));
    if (a.pArray == nullptr) return;
    w.Reserve(w.Size() + a.size * kPathInfoSize);
    for (ULONG i = 0; i < a.size; ++i) EncodePathInfo(a.pArray[i], w);
}

void DecodePaths(WireReader& r, _VD_PATH_INFO_ARRAY* out) {
    _VD_PATH_INFO_ARRAY a{};
    a.size = r.U32();
    // As with the disks, a size without an array is handed on with pArray null. The flag is read
    // first in the condition, so its bytes are consumed also when the size is 0.
    if (r.U32() == 0 || a.size == 0) {
        *out = a;
        return;
    }
    // Divides for the same reason as the disk count. The encoder writes 2644 bytes per path, so
    // 5288 bytes can hold two paths and not three.
    if (a.size > r.Left() / kPathInfoSize) throw WireError("a path count larger than the data");
    a.pArray = TaskArray<_VD_PATH_INFO>(a.size);
    for (ULONG i = 0; i < a.size; ++i) DecodePathInfo(r, &a.pArray[i]);  // cannot fail: the size was checked
    *out = a;
}

// The same count, flag and codes as inside a disk record, but here the codes directly follow the
// flag.
void EncodeLBPolicies(const _VD_LBP_DESCRIPTOR_LIST& list, WireWriter& w) {
    w.U32(list.ulNumberDescriptors);
    w.U32(Ref(list.LBPDescriptors));
    EncodeCodes(list, w);
}

void DecodeLBPolicies(WireReader& r, _VD_LBP_DESCRIPTOR_LIST* out) {
    _VD_LBP_DESCRIPTOR_LIST list{};
    list.ulNumberDescriptors = r.U32();
    const bool present = r.U32() != 0;
    // A list marked present must have a non-zero count that matches its codes. An absent list must
    // have count 0, which gives the caller an empty record with a null pointer.
    if (present) list.LBPDescriptors = DecodeCodes(r, list.ulNumberDescriptors);
    else if (list.ulNumberDescriptors != 0) throw WireError("a policy count without its list");
    *out = list;
}

namespace {

// Takes 144 bytes: four 4-byte numbers and the whole 128-byte date buffer, including whatever
// follows the text's terminator.
void EncodeVersion(const _SD_VERSION& v, WireWriter& w) {
    w.I32(v.Major);
    w.I32(v.Minor);
    w.I32(v.ProductBuild);
    w.I32(v.BuildVersion);
    w.Bytes(v.BuildDate, 128);
}

void DecodeVersion(WireReader& r, _SD_VERSION* v) {
    v->Major = r.I32();
    v->Minor = r.I32();
    v->ProductBuild = r.I32();
    v->BuildVersion = r.I32();
    r.Bytes(v->BuildDate, 128);
    v->BuildDate[127] = 0;  // the text is terminated within its buffer
}

}  // namespace

// Takes 436 bytes: the presence byte padded to 4, then three versions of 144 bytes each. The order
// of the three is part of the format.
void EncodeVrexDsmInfo(const _VREXDSM_INFO& info, WireWriter& w) {
    w.U8(info.VrexDSMPresent);
    w.Zeros(3);
    EncodeVersion(info.versionInfo.VrexDSMDll, w);
    EncodeVersion(info.versionInfo.VrexDSMDrv, w);
    EncodeVersion(info.versionInfo.Mpio, w);
}

// Assigns the result only after the last version was read, so data that ends early does not leave
// a half-filled record with the caller.
void DecodeVrexDsmInfo(WireReader& r, _VREXDSM_INFO* out) {
    _VREXDSM_INFO info{};
    info.VrexDSMPresent = r.U8();
    r.Skip(3);
    DecodeVersion(r, &info.versionInfo.VrexDSMDll);
    DecodeVersion(r, &info.versionInfo.VrexDSMDrv);
    DecodeVersion(r, &info.versionInfo.Mpio);
    *out = info;
}

}  // namespace wire
}  // namespace tarnwell
