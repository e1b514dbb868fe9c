// The lun verbs and the resolution of a drive letter to a LUN.
#include <cstring>

#include "com/objbase.h"
#include "commands.h"

namespace brask {

namespace {

// A zeroed task allocation the size of a record with room for n entries.
template <typename T, typename Entry>
T* AllocRecords(size_t header, ULONG n) {
    // One entry more than n is allocated, so n = 3 gives the header and 4 entries. Readers of
    // these records clamp the library's count to the same n + 1. The sum is done in size_t, so n +
    // 1 is not computed in 32 bits on a 64-bit build. A null result is passed on for the caller to
    // check.
    const size_t bytes = header + sizeof(Entry) * (static_cast<size_t>(n) + 1);
    void* p = CoTaskMemAlloc(bytes);
    if (p) std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

struct TaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
template <typename T>
using TaskPtr = std::unique_ptr<T, TaskFree>;

// The policy list: its entries freed by the library, the record by us.
struct PolicyList {
    TaskPtr<_LBP_DESCRIPTOR_LIST> list;
    // The destructor body runs before the member is destroyed, so LBPDescFree still sees a live
    // record; TaskPtr frees the record itself afterwards. Swapping the two would hand the library
    // freed memory.
    ~PolicyList() {
        if (list) LBPDescFree(list.get());
    }
};

void ReleaseWmiObjects(WmiObjectList& objects) {
    // Drops the reference held for each object, then empties the list so that the released
    // pointers cannot be used again.
    for (IWbemClassObject* o : objects)
        if (o) o->Release();
    objects.clear();
}

// The number of MPIO disks of the module that have paths; 0 when they
// cannot be read.
ULONG CountDsmLuns(Brask& b, const WCHAR* dsm) {
    TaskPtr<_DSM_DISKS> disks(
        AllocRecords<_DSM_DISKS, _DSM_DISKINFO>(offsetof(_DSM_DISKS, Disks), Commands::MpioLunCount(b)));
    if (!disks || DSMGetAllLunsEx(disks.get()) != 0) return 0;
    ULONG count = 0;
    // The count comes from the library, so it is capped at the number of entries allocated above
    // before it bounds the loop.
    const ULONG n = std::min<ULONG>(disks->NumberDrives, Commands::MpioLunCount(b) + 1);
    for (ULONG i = 0; i < n; ++i) {
        _DSM_DISKINFO& d = disks->Disks[i];
        // The comparison below reads up to a terminator, so one is forced into the last element
        // first.
        d.DsmName[63] = 0;
        if (std::u16string_view(d.DsmName) == dsm && d.NumberPaths != 0) ++count;
    }
    return count;
}

bool IsSupported(const _LBP_DESCRIPTOR_LIST& list, ULONG code) {
    const ULONG n = std::min<ULONG>(list.ulNumberDescriptors, LBP_MAX_DESCRIPTORS);
    for (ULONG i = 0; i < n; ++i) {
        if (!list.LBPDescriptors[i]) continue;
        const ULONG have = *list.LBPDescriptors[i];
        // A LUN that lists 7 also accepts a request for 8, but not the reverse: have = 7 with code
        // = 8 matches, have = 8 with code = 7 does not. Both codes print as AUTO ASSIGNED.
        if (have == code || (have == 7 && code == 8)) return true;
    }
    return false;
}

// The options of setlbp, getlbp and getprkey.
struct LunOptions {
    // The buffers start zeroed, so a serial that no option filled reads as empty. The policy is
    // not copied: it points into argv and is valid only as long as the argument vector.
    WCHAR serial[kTextChars] = {};
    WCHAR drive[kTextChars] = {};
    bool haveSerial = false, haveDrive = false;
    const WCHAR* policy = nullptr;
};

// Scans the options; false when the usage is due.
bool ScanLunOptions(Brask& b, int words, const WCHAR* const* argv, const char* options, LunOptions* o) {
    GetOptState s;
    InitGetOptState(&s);
    for (int c; (c = GetOpt(words, argv, options, &s, Commands::Out(b))) != -1;) {
        switch (c) {
        case 's':
        case 'S':
            // Text too long for the buffer ends the scan and leads to the usage line, so a
            // shortened serial is not looked up. When an option is repeated, the last one wins.
            if (!Commands::CopyText(o->serial, s.argument)) return false;
            o->haveSerial = true;
            break;
        case 'd':
        case 'D':
            if (!Commands::CopyText(o->drive, s.argument)) return false;
            o->haveDrive = true;
            break;
        case 'l':
        case 'L':
            o->policy = s.argument;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Resolves -d into the serial buffer: last error 28 and false when no LUN has it.
bool ResolveDrive(Brask& b, LunOptions& o) {
    if (!o.haveDrive) return true;
    // The returned code is not used. The callee empties the serial buffer first and fills it only
    // on a match, so an empty buffer afterwards means that no LUN was found, whatever the cause,
    // and the last error becomes DSM_INVALID_DRIVE.
    Commands::DriveLetterToSerial(b, o.drive, o.serial);
    if (o.serial[0] == 0) {
        SetLastError(DSM_INVALID_DRIVE);
        return false;
    }
    return true;
}

}  // namespace

void Commands::PrintSupportedPolicies(Brask& b, const _LBP_DESCRIPTOR_LIST& list) {
    static const WCHAR* names[] = {u" FAILOVER\n",       u" ROUND ROBIN\n",    u" ROUND ROBIN WITH SUBSET\n",
                                   u" LEAST QUEUE DEPTH\n", u" WEIGHTED PATHS\n", u" LEAST_BLOCKS\n",
                                   u" AUTO ASSIGNED\n",  u" AUTO ASSIGNED\n"};
    const ULONG n = std::min<ULONG>(list.ulNumberDescriptors, LBP_MAX_DESCRIPTORS);
    for (ULONG i = 0; i < n; ++i) {
        if (!list.LBPDescriptors[i]) continue;
        const ULONG code = *list.LBPDescriptors[i];
        // Codes start at 1 and the table at 0, so code 2 prints names[1], ROUND ROBIN. A code
        // outside 1..8 is skipped, which keeps the index within the table.
        if (code >= 1 && code <= 8) Print(b.out_, u"%s", names[code - 1]);
    }
}

int Commands::LunList(Brask& b, int, const WCHAR* const*) {
    if (int r = Init(b)) return r;
    TaskPtr<_DSM_DISKS> disks(AllocRecords<_DSM_DISKS, _DSM_DISKINFO>(offsetof(_DSM_DISKS, Disks), b.mpioLunCount_));
    if (!disks) {
        SetLastError(DSM_MEMORY_ALLOCATION_FAILED);
        return kFailed;
    }
    const ULONG rc = DSMGetAllLunsEx(disks.get());
    // MPIO without disks has no drive records (the library answers "no
    // data"): an empty list. Any other failure is reported, never shown as
    // an empty list.
    if (rc != 0 && !(rc == DSM_WMI_NO_DATA && b.mpioLunCount_ == 0)) {
        SetLastError(rc);
        return kFailed;
    }
    Print(b.out_, u"Luns managed by %wS\n", kDsmHeading);
    // When the call gave "no data" the record holds nothing to read, so the loop count is 0 and
    // only the heading appears.
    const ULONG n = rc == 0 ? std::min<ULONG>(disks->NumberDrives, b.mpioLunCount_ + 1) : 0;
    for (ULONG i = 0; i < n; ++i) {
        _DSM_DISKINFO& d = disks->Disks[i];
        d.DsmName[63] = 0;
        d.SerialNumber[127] = 0;
        if (std::u16string_view(d.DsmName) == kDsmName && d.NumberPaths != 0) Print(b.out_, u"%s\n", d.SerialNumber);
    }
    return kSuccess;
}

int Commands::LunAttributes(Brask& b, int, const WCHAR* const*) {
    if (int r = Init(b)) return r;
    const ULONG count = CountDsmLuns(b, kDsmName);
    Print(b.out_, u"Luns managed by %wS\n", kDsmHeading);
    // Without disks the run ends after the heading, before any WMI query or volume map is made.
    if (count == 0) return kSuccess;
    WmiObjectList objects;
    LONG n = 0;
    if (ULONG rc = ZantorGetAllDiskInfoEx(objects, n)) {
        // Objects may already be in the list when the query fails, so they are released on this
        // path too.
        ReleaseWmiObjects(objects);
        SetLastError(rc);
        return kFailed;
    }
    // The map must exist before the loop looks up mounts and must be cleared after it. The loop
    // therefore leaves by break on an error, not by return, so that the map and the WMI objects
    // are still given up below.
    b.BuildVolumeMapIfSupported();
    Print(b.out_, u"%-15wS %-20wS %-35wS %-40wS\n", u"SerialNumber", u"Storage System", u"Storage System Path",
          u"MountPath");
    Print(b.out_, u"%-15wS %-20wS %-35wS %-40wS\n", u"============", u"==============", u"===================",
          u"=========");
    int result = kSuccess;
    for (IWbemClassObject* o : objects) {
        PZANTOR_DISKINFO raw = nullptr;
        if (ULONG rc = ParseDiskInfoKaldo(o, &raw)) {
            SetLastError(rc);
            result = kFailed;
            break;
        }
        // The parser allocates one record per object; holding it here frees it at the end of each
        // pass.
        TaskPtr<ZANTOR_DISKINFO> disk(raw);
        ZANTOR_LUNINFO& lun = disk->LunInfo;
        lun.SerialNumber[MAX_SERIAL_NUMBER_LENGTH - 1] = 0;
        lun.FilerName[MAX_FILER_NAME_LENGTH - 1] = 0;
        lun.LunPath[MAX_LUN_PATH_LENGTH - 1] = 0;
        Print(b.out_, u"%-15wS ", lun.SerialNumber);
        Print(b.out_, u"%-20wS %-35wS ", lun.FilerName, lun.LunPath);
        for (ULONG p = 0; p < disk->NumberPaths; ++p) {
            const KALDO_SCSI_ADDR& a = disk->Paths[p].ScsiAddress;
            // Mount points are found by SCSI address, one path at a time, with the path ID passed
            // before the port number. A path that has no entry in the map adds nothing to the row.
            if (const auto* mounts = hostlookup::LookupVolumeMounts(b.volumeMap_, a.ScsiPathId, a.PortNumber,
                                                                    a.TargetId, a.Lun))
                for (const auto& m : *mounts) Print(b.out_, u"%-40wS", m.c_str());
        }
        Print(b.out_, u"\n");
    }
    b.ClearVolumeMapIfSupported();
    ReleaseWmiObjects(objects);
    return result;
}

int Commands::LunSetLbp(Brask& b, int words, const WCHAR* const* argv) {
    LunOptions o;
    // Comparing the two flags rejects both neither and both of -s and -d. The longest form,
    // "setlbp -l rr -s X", is 5 words counting the verb.
    if (!ScanLunOptions(b, words, argv, "s:S:l:L:D:d:?", &o) || !o.policy || o.haveSerial == o.haveDrive || words > 5)
        return Usage(b, kUsageSetLbp);
    // The policy word is decoded before Init, so a misspelt one ends in the usage line without
    // starting COM or the library.
    const ULONG code = PolicyCode(o.policy);
    if (code == 0) {
        Print(b.out_, u"The load balance policy is not supported\n");
        return Usage(b, kUsageSetLbp);
    }
    if (int r = Init(b)) return r;
    if (!ResolveDrive(b, o)) return kOperation;
    PolicyList policies;
    policies.list.reset(static_cast<_LBP_DESCRIPTOR_LIST*>(CoTaskMemAlloc(sizeof(_LBP_DESCRIPTOR_LIST))));
    if (!policies.list) {
        SetLastError(kNoPolicyBuffer);
        return kNoPolicyBuffer;
    }
    // The record must be zeroed before the query: the loops skip null descriptors, and PolicyList
    // passes the record to LBPDescFree even when the query fails, so it must not hold
    // indeterminate pointers.
    std::memset(policies.list.get(), 0, sizeof(_LBP_DESCRIPTOR_LIST));
    if (ULONG rc = ZantorGetDiskPolicies(o.serial, policies.list.get())) {
        SetLastError(rc);
        return static_cast<int>(rc);
    }
    int result = kSuccess;
    const bool supported = IsSupported(*policies.list, code);
    if (supported) {
        _DSM_LOAD_BALANCE_TYPE type{code};
        ULONG rc = ZantorSetDiskPolicy(o.serial, &type);
        SetLastError(rc);
        result = static_cast<int>(rc);
    } else {
        Print(b.out_,
              u"brask:This load balance policy is not supported for the LUN. The supported Load Balance policies for "
              u"this LUN are\n");
        PrintSupportedPolicies(b, *policies.list);
    }
    // The result is also kSuccess when the policy was not supported and only the alternatives were
    // listed, so the confirmation needs both conditions.
    if (result == kSuccess && supported) {
        Print(b.out_, u"brask:The load balance policy for the lun is set to ");
        static const WCHAR* names[] = {u" FAILOVER",          u" ROUND ROBIN",    u" ROUND ROBIN WITH SUBSET",
                                       u" LEAST QUEUE DEPTH", u" WEIGHTED PATHS", u" LEAST_BLOCKS",
                                       u" AUTO ASSIGNED",     u" AUTO ASSIGNED"};
        if (code >= 1 && code <= 8) {
            Print(b.out_, u"%s", names[code - 1]);
        } else {
            Print(b.out_, u" UNKNOWN (%d)", code);
        }
    }
    Print(b.out_, u"\n");
    return result;
}

int Commands::LunGetLbp(Brask& b, int words, const WCHAR* const* argv) {
    LunOptions o;
    if (!ScanLunOptions(b, words, argv, "s:S:D:d:?", &o) || o.haveSerial == o.haveDrive || words > 4)
        return Usage(b, kUsageGetLbp);
    if (int r = Init(b)) return r;
    if (!ResolveDrive(b, o)) return kOperation;
    PolicyList policies;
    policies.list.reset(static_cast<_LBP_DESCRIPTOR_LIST*>(CoTaskMemAlloc(sizeof(_LBP_DESCRIPTOR_LIST))));
    if (!policies.list) {
        SetLastError(kNoPolicyBuffer);
        return kNoPolicyBuffer;
    }
    std::memset(policies.list.get(), 0, sizeof(_LBP_DESCRIPTOR_LIST));
    ULONG rc = ZantorGetDiskPolicies(o.serial, policies.list.get());
    // Set on success as well, so that the last-error value does not keep a code from an earlier
    // call.
    SetLastError(rc);
    if (rc == 0) {
        Print(b.out_, u"brask: The supported Load Balance policies for this LUN are\n");
        PrintSupportedPolicies(b, *policies.list);
    }
    return static_cast<int>(rc);
}

int Commands::LunGetPrKey(Brask& b, int words, const WCHAR* const* argv) {
    LunOptions o;
    if (!ScanLunOptions(b, words, argv, "s:S:D:d:?", &o)) return Usage(b, kUsageGetPrKey);
    // -d fills the serial buffer through the drive resolution.
    int result = Init(b);
    // This verb takes -s and -d together: the serial found for the drive then replaces the one
    // given. The lookup uses its own buffer, and o.serial changes only after a match.
    if (result == kSuccess && o.haveDrive) {
        WCHAR serial[kTextChars] = {};
        DriveLetterToSerial(b, o.drive, serial);
        if (serial[0] == 0) result = kOperation;
        else std::memcpy(o.serial, serial, sizeof serial);
    }
    UCHAR key[8] = {};
    if (result == kSuccess && ZantorGetPRKey(key, o.serial) != 0) result = kOperation;
    if (result != kSuccess) {
        // Whichever step failed, the last error is the same code; only the returned result tells
        // an initialisation failure from a failed lookup or key query.
        SetLastError(DSM_GET_PR_KEY_FAILED);
        return result;
    }
    Print(b.out_, u"\nThe Persistent Reservation Key for lun %wS is: ", o.serial);
    // Bytes are printed without leading zeros, so 0x0A appears as "a" and 0x00 as "0".
    for (UCHAR k : key) Print(b.out_, u"%x ", k);
    Print(b.out_, u"\n");
    return kSuccess;
}

// ---------------------------------------------------------------- drive letters

int Brask::DriveLetterToSerial(const WCHAR* drive, WCHAR* serial) {
    serial[0] = 0;
    std::u16string wanted(drive);
    // "E" and "E:" both become "E:\" to match the form of a root mount point. Longer text, such as
    // a mount folder, is left as given and must equal the map's entry apart from ASCII case.
    if (wanted.size() == 1) wanted += u":\\";
    else if (wanted.size() == 2 && wanted[1] == u':') wanted += u"\\";
    auto lower = [](std::u16string s) {
        for (auto& c : s)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return s;
    };
    wanted = lower(wanted);
    TaskPtr<_ZANTOR_DISKS> luns(AllocRecords<_ZANTOR_DISKS, ZANTOR_LUNINFO>(offsetof(_ZANTOR_DISKS, Disks), mpioLunCount_));
    if (!luns) {
        SetLastError(DSM_MEMORY_ALLOCATION_FAILED);
        return DSM_MEMORY_ALLOCATION_FAILED;
    }
    if (ULONG rc = ZantorGetAllLunsEx(luns.get())) {
        SetLastError(rc);
        return kOperation;
    }
    // Built only after the returns above, which therefore have nothing to clear. From here on,
    // errors leave by break so that the map is cleared below.
    BuildVolumeMapIfSupported();
    int result = kSuccess;
    unsigned unmatched = 0;
    const ULONG n = std::min<ULONG>(luns->NumberDisks, mpioLunCount_ + 1);
    // Each LUN's serial gives its SCSI addresses, and each address gives mount points to compare.
    // A filled serial buffer is the stop signal for this loop and the address loop, since the
    // break after a match leaves only the innermost one.
    for (ULONG i = 0; i < n && serial[0] == 0; ++i) {
        ZANTOR_LUNINFO& lun = luns->Disks[i];
        lun.SerialNumber[MAX_SERIAL_NUMBER_LENGTH - 1] = 0;
        PPDO_SCSI_ADDRESS raw = nullptr;
        if (ULONG rc = get_scsi_addresses(lun.SerialNumber, &raw)) {
            SetLastError(rc);
            result = static_cast<int>(rc);
            break;
        }
        TaskPtr<PDO_SCSI_ADDRESS> addresses(raw);
        for (ULONG k = 0; k < addresses->NumberAddresses && serial[0] == 0; ++k) {
            const KALDO_SCSI_ADDR& a = addresses->ScsiAddress[k];
            const auto* mounts = hostlookup::LookupVolumeMounts(volumeMap_, a.ScsiPathId, a.PortNumber, a.TargetId, a.Lun);
            if (!mounts) continue;
            for (const auto& m : *mounts)
                if (lower(m) == wanted) {
                    Commands::CopyText(serial, lun.SerialNumber);
                    break;
                }
        }
        if (serial[0] == 0) {
            // Progress for a long search: LUNs 1 to 10 without a match raise the counter to 10,
            // the 11th prints a dot and restarts it at 1, and the next dot comes with the 21st.
            if (unmatched == 10) {
                Print(out_, u".");
                unmatched = 0;
            }
            ++unmatched;
        }
    }
    ClearVolumeMapIfSupported();
    // kSuccess means only that the search met no library error. A drive that matched nothing also
    // returns it, so callers test the serial buffer.
    return result;
}

}  // namespace brask
