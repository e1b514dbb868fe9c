// The path verbs, the path listing and the host lookups it joins.
#include <cstring>

#include "com/objbase.h"
#include "commands.h"

namespace brask {

namespace {

// Both the name and the address buffer of a listing row have this size. MatchIscsiAdapterName and
// the two lookups below pass it to CopyOut without being told the real size, so a caller must hand
// them arrays at least this long.
constexpr size_t kInitiatorChars = 256;

// Lets a unique_ptr own a ZANTOR_DISKINFO block, so that each LUN's block goes back to the COM
// task allocator when its scope ends.
struct TaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};

// Reads -p (and nothing else but -?) for the four state verbs; the DSM ID
// or the usage.
bool ScanDsmId(Brask& b, int words, const WCHAR* const* argv, ULONGLONG* id) {
    // If -p is given twice, the last value wins. An option other than p ends the scan with false,
    // and the caller answers with the verb's usage.
    GetOptState s;
    InitGetOptState(&s);
    const WCHAR* text = nullptr;
    for (int c; (c = GetOpt(words, argv, "p:P:?", &s, Commands::Out(b))) != -1;) {
        if (c != 'p' && c != 'P') return false;
        text = s.argument;
    }
    // The count includes the verb: enable -p 2000000 is three words and enable -p4000000 is two,
    // so a fourth word is a stray one. The null test comes first because ParseDsmId must not run
    // when no -p was seen, as in enable -- -p 2000000, where the scan ends at the dashes.
    return text && words <= 3 && ParseDsmId(text, id);
}

// Cuts text that is too long and terminates the result in either case. chars must be at least 1,
// because chars - 1 would wrap round at 0.
void CopyOut(WCHAR* out, size_t chars, std::u16string_view text) {
    size_t n = std::min(text.size(), chars - 1);
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

// The weight text: the whole text a decimal number (an optional sign), or none.
bool ParseWeight(const WCHAR* text, int64_t* value) {
    const WCHAR* p = text;
    bool negative = false;
    // The sign is stepped over before the empty check, so a lone minus fails like an empty text. A
    // text such as -1 still parses and gets the range message from PathWeight, not the one for a
    // malformed number.
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    if (*p == 0) return false;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < u'0' || *p > u'9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - u'0');
        if (v > (1ull << 62)) v = 1ull << 62;  // far out of range: stays out of range
    }
    *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Serves both the failed and the finished listing. Clearing the list after the releases keeps a
// second call from releasing the same objects again.
void ReleaseWmiObjects(WmiObjectList& objects) {
    for (IWbemClassObject* o : objects)
        if (o) o->Release();
    objects.clear();
}

// Takes the pointer by reference and nulls it, so a repeated call does nothing. Portals goes
// before its adapter because the pointer to it lives inside that block; CoTaskMemFree itself
// accepts a null entry.
void FreeIscsiHbaList(IscsiHbaList*& list) {
    if (!list) return;
    for (_ZANTOR_ISCSI_HBAINFO* h : *list) {
        if (h) CoTaskMemFree(h->Portals);
        CoTaskMemFree(h);
    }
    delete list;
    list = nullptr;
}

}  // namespace

// The initiator renamed after the iSCSI adapter whose portal has its address.
void MatchIscsiAdapterName(const WCHAR* address, WCHAR* name, const IscsiHbaList& adapters,
                           const ZANTOR_PATHINFO& path) {
    std::u16string own(address);
    // A zero IPv4 target marks an IPv6 path, whose local address may carry a scope after a percent
    // sign: fe80::1%12 is compared as fe80::1. Without a percent sign find gives npos and the
    // whole address stays.
    if (path.TargetIPv4Address == 0) own = own.substr(0, own.find(u'%'));
    for (const _ZANTOR_ISCSI_HBAINFO* hba : adapters) {
        if (!hba || !hba->Portals) continue;
        for (ULONG i = 0; i < hba->PortalInfoCount; ++i) {
            // The portal address and the adapter name are measured with an upper bound, so an
            // array without a terminator cannot send the loop past it.
            const WCHAR* portal = hba->Portals[i].Address;
            size_t n = 0;
            while (n < 1024 && portal[n]) ++n;
            if (own != std::u16string_view(portal, n)) continue;
            size_t len = 0;
            while (len < 1023 && hba->AdapterName[len]) ++len;
            std::u16string adapter(hba->AdapterName, len);
            // A name over 26 characters keeps its first 19 and its last 6, 25 in all, so the
            // ending that tells similar adapters apart survives.
            if (adapter.size() > 26) adapter = adapter.substr(0, 19) + adapter.substr(adapter.size() - 6);
            // The suffix is the portal's position in the adapter's list, cut to four characters:
            // portal 0 gives -0 and portal 12 gives -12.
            std::u16string index = nt::FormatW(u"-%d", i).substr(0, 4);
            CopyOut(name, kInitiatorChars, adapter + index);
            // Leaves only the portal loop. The remaining adapters are still searched, and a later
            // match overwrites the name.
            break;
        }
    }
}

namespace {

// "%02u%02u%02u%02u" of four bytes (a DSM ID or a Nexus ID), written out
// by hand: a listing forms two per path.
std::u16string FourDecimalPairs(unsigned a, unsigned b, unsigned c, unsigned d) {
    std::u16string out;
    out.reserve(12);
    // Each value takes at least two digits and a third from 100 up: 2, 0, 1, 0 becomes 02000100,
    // while 255 is written in full. The reserved 12 characters are four values of three digits.
    for (unsigned v : {a, b, c, d}) {
        if (v >= 100) out.push_back(static_cast<char16_t>(u'0' + v / 100));
        out.push_back(static_cast<char16_t>(u'0' + v / 10 % 10));
        out.push_back(static_cast<char16_t>(u'0' + v % 10));
    }
    return out;
}

// The column formats of one table.
struct ColumnSet {
    // The header format prints both the titles and their underlines and has a space before the
    // newline that the row format lacks. The verbose format prints titles and rows alike.
    // PrintLunPaths passes the same arguments whichever set it picks, so the three sets must keep
    // the same columns in the same order.
    const WCHAR* header;
    const WCHAR* row;
    const WCHAR* verbose;
};
constexpr ColumnSet kNarrow{u"%-8s %-8s %-18s %-18s \n", u"%-8s %-8s %-18s %-18s\n",
                            u"%-13s\t%-8s %-8s %-28s %-18s %-18s %-4s\n"};
constexpr ColumnSet kMiddle{u"%-8s %-8s %-24s %-34s \n", u"%-8s %-8s %-24s %-34s\n",
                            u"%-13s\t%-8s %-8s %-28s %-24s %-34s %-4s\n"};
// A full IPv6 portal is eight groups of four digits and seven colons, 39 characters, which just
// fills the last wide column.
constexpr ColumnSet kWide{u"%-8s %-8s %-41s %-39s \n", u"%-8s %-8s %-41s %-39s\n",
                          u"%-13s\t%-8s %-8s %-28s %-41s %-39s %-4s\n"};

}  // namespace

// ---------------------------------------------------------------- path state verbs

namespace {

// The operation, its confirmation and its failure codes.
struct StateVerb {
    ULONG (*operation)(ULONGLONG);
    const WCHAR* confirmation;
    ULONG failure;  // the tool's own code when the library's is not passed on
    bool weightedPathsPassesOn;
    const WCHAR* usage;
};

// The words are checked before Init, so a mistyped command gets its usage without the library
// being started. After a failed operation the reason travels through SetLastError, and the return
// value says only that the operation failed.
int RunStateVerb(Brask& b, int words, const WCHAR* const* argv, const StateVerb& v) {
    ULONGLONG id = 0;
    if (!ScanDsmId(b, words, argv, &id)) return Commands::Usage(b, v.usage);
    if (int r = Commands::Init(b)) return r;
    if (ULONG rc = v.operation(id)) {
        // A path that was not found is reported as such for each verb. The weighted path refusal
        // is passed on only for active and passive; other codes are replaced by the verb's own
        // failure code.
        const bool passOn = rc == DSM_PATH_NOT_FOUND || (v.weightedPathsPassesOn && rc == DSM_WEIGHTED_PATH_STATE);
        SetLastError(passOn ? rc : v.failure);
        return kOperation;
    }
    Print(Commands::Out(b), v.confirmation, static_cast<ULONG>(id));
    return kSuccess;
}

}  // namespace

int Commands::PathEnable(Brask& b, int words, const WCHAR* const* argv) {
    return RunStateVerb(b, words, argv,
                        {&ZantorEnablePath, u"brask:Path 0x%08x is ENABLED\n", DSM_SET_ENABLED_FAILED, false, kUsageEnable});
}

int Commands::PathActive(Brask& b, int words, const WCHAR* const* argv) {
    return RunStateVerb(b, words, argv,
                        {&ZantorMakeActivePath, u"brask:Path 0x%08x is set to ACTIVE state\n", DSM_SET_ACTIVE_FAILED,
                         true, kUsageActive});
}

int Commands::PathPassive(Brask& b, int words, const WCHAR* const* argv) {
    return RunStateVerb(b, words, argv,
                        {&ZantorMakePassivePath, u"brask:Path 0x%08x is set to PASSIVE state\n", DSM_SET_PASSIVE_FAILED,
                         true, kUsagePassive});
}

int Commands::PathDisable(Brask& b, int words, const WCHAR* const* argv) {
    ULONGLONG id = 0;
    if (!ScanDsmId(b, words, argv, &id)) return Usage(b, kUsageDisable);
    if (int r = Init(b)) return r;
    LONG last = 0;
    // The query runs before the change, so the last available path is refused here and
    // ZantorDisablePath is not called for it. If the query itself fails, nothing is disabled
    // either.
    if (ULONG rc = IsLastAvlblPath(id, &last)) {
        SetLastError(rc == DSM_PATH_NOT_FOUND ? rc : static_cast<ULONG>(DSM_PATH_STATE_UNKNOWN));
        return kOperation;
    }
    if (last) {
        SetLastError(DSM_ONLY_ACTIVE_PATH);
        return kOperation;
    }
    if (ULONG rc = ZantorDisablePath(id)) {
        SetLastError(rc == DSM_PATH_NOT_FOUND ? rc : static_cast<ULONG>(DSM_SET_DISABLED_FAILED));
        return kOperation;
    }
    Print(b.out_, u"brask:Path 0x%08x is DISABLED\n", static_cast<ULONG>(id));
    return kSuccess;
}

int Commands::PathWeight(Brask& b, int words, const WCHAR* const* argv) {
    GetOptState s;
    InitGetOptState(&s);
    const WCHAR* idText = nullptr;
    const WCHAR* weightText = nullptr;
    // The scanner is told that s takes an argument, yet the loop has no case for it. So -s x
    // brings the usage alone, without the scanner's invalid option message.
    for (int c; (c = GetOpt(words, argv, "p:P:w:W:S:s:?", &s, b.out_)) != -1;) {
        if (c == 'p' || c == 'P') idText = s.argument;
        else if (c == 'w' || c == 'W') weightText = s.argument;
        else return Usage(b, kUsageWeight);
    }
    ULONGLONG id = 0;
    if (!idText || !weightText || !ParseDsmId(idText, &id)) return Usage(b, kUsageWeight);
    int64_t weight = 0;
    const bool number = ParseWeight(weightText, &weight);
    // Zero is accepted only when written as a single 0; 00, +0 and -0 get the same message as abc.
    if (!number || (weight == 0 && std::u16string_view(weightText) != u"0")) {
        Print(b.out_, u"brask:Incorrect Path weight %s.\n The Path weight should be in the 0-2146999999 range \n",
              weightText);
        return kSyntax;
    }
    // The upper limit lies below the largest signed 32-bit value, so the casts to ULONG and int
    // further down lose nothing.
    if (weight < 0 || weight > 2146999999) {
        Print(b.out_, u"brask:Path Weight should be in the 0-2146999999 range\n");
        return kSyntax;
    }
    if (int r = Init(b)) return r;
    if (ULONG rc = ZantorSetPathWeight(id, static_cast<ULONG>(weight))) {
        SetLastError(rc == DSM_PATH_NOT_FOUND ? rc : static_cast<ULONG>(DSM_SET_WEIGHT_FAILED));
        return kOperation;
    }
    // This text ends in a space and the next one starts with one, so the line shows two spaces
    // before the number. The tests expect both.
    Print(b.out_, u"brask:Path 0x%08x weight is set to ", static_cast<ULONG>(id));
    Print(b.out_, u" %d\n", static_cast<int>(weight));
    return kSuccess;
}

// ---------------------------------------------------------------- path list

int Commands::PathList(Brask& b, int words, const WCHAR* const* argv) {
    GetOptState s;
    InitGetOptState(&s);
    WCHAR serial[kTextChars] = {};
    WCHAR drive[kTextChars] = {};
    bool haveSerial = false, haveDrive = false, verbose = false;
    for (int c; (c = GetOpt(words, argv, "s:S:d:D:vV?", &s, b.out_)) != -1;) {
        switch (c) {
        case 's':
        case 'S':
            // A text that does not fit the buffer is refused with the usage rather than cut, since
            // a shortened serial number could name another LUN.
            if (!CopyText(serial, s.argument)) return Usage(b, kUsageList);
            haveSerial = true;
            break;
        case 'd':
        case 'D':
            if (!CopyText(drive, s.argument)) return Usage(b, kUsageList);
            haveDrive = true;
            break;
        case 'v':
        case 'V':
            verbose = true;
            break;
        default:
            return Usage(b, kUsageList);
        }
    }
    // The count includes the verb. Without -s or -d only one more word fits, as in list -v; the
    // longest form is list -s X -v, four words.
    if ((haveSerial && haveDrive) || (!haveSerial && !haveDrive && words > 2) || words > 4) return Usage(b, kUsageList);
    int result = Init(b);
    if (result != kSuccess) return result;
    // From here on the branches set result instead of returning, so that the volume map is cleared
    // on each way out.
    b.BuildVolumeMapIfSupported();
    if (haveDrive) {
        WCHAR resolved[kTextChars] = {};
        b.DriveLetterToSerial(drive, resolved);
        // An empty result is the only sign that the drive matched no LUN, which is why the buffer
        // starts zeroed.
        if (resolved[0] == 0) {
            SetLastError(DSM_INVALID_DRIVE);
            result = kOperation;
        } else {
            result = b.ListPathInfo(resolved, verbose, drive);
        }
    } else {
        result = b.ListPathInfo(haveSerial ? serial : nullptr, verbose, nullptr);
    }
    b.ClearVolumeMapIfSupported();
    return result;
}

// A null serial means all LUNs. A heading replaces the serial number in the title, so a listing
// asked for by drive shows the drive as typed.
int Brask::ListPathInfo(const WCHAR* serial, bool verbose, const WCHAR* heading) {
    if (serial) {
        PZANTOR_DISKINFO raw = nullptr;
        if (ULONG rc = DSMGetDiskInfoKaldo(serial, &raw)) {
            SetLastError(rc);
            return kOperation;
        }
        std::unique_ptr<ZANTOR_DISKINFO, TaskFree> disk(raw);
        // The serial number is printed as a terminated string, so the last element is forced to
        // zero first. A number that fills the array loses its last character.
        disk->LunInfo.SerialNumber[MAX_SERIAL_NUMBER_LENGTH - 1] = 0;
        Print(out_, u"\nPath Info for %wS:\t\n", heading ? heading : disk->LunInfo.SerialNumber);
        BuildFcpMapping();
        PrintLunPaths(*disk, verbose);
        ClearFcpMapping();
        return kSuccess;
    }
    WmiObjectList objects;
    LONG count = 0;
    if (ULONG rc = ZantorGetAllDiskInfoEx(objects, count)) {
        // A failure is reported, never shown as an empty listing.
        ReleaseWmiObjects(objects);
        SetLastError(rc);
        return kOperation;
    }
    // Built once for the whole listing, because the rows of each LUN look up their initiators in
    // the same map. It must stay filled until the last LUN is printed.
    BuildFcpMapping();
    for (IWbemClassObject* o : objects) {
        PZANTOR_DISKINFO raw = nullptr;
        if (ParseDiskInfoKaldo(o, &raw) != 0) continue;
        std::unique_ptr<ZANTOR_DISKINFO, TaskFree> disk(raw);
        disk->LunInfo.SerialNumber[MAX_SERIAL_NUMBER_LENGTH - 1] = 0;
        Print(out_, u"\nPath Info for %wS:\t\n", disk->LunInfo.SerialNumber);
        PrintLunPaths(*disk, verbose);
    }
    ClearFcpMapping();
    ReleaseWmiObjects(objects);
    return kSuccess;
}

void Brask::PrintLunPaths(const ZANTOR_DISKINFO& disk, bool verbose) {
    const ULONG policy = disk.LunInfo.ZantorLoadBalancePolicy;
    const ULONG paths = disk.NumberPaths;
    if (verbose) {
        if (paths == 0) {
            Print(out_, u"No path information to display\n\n");
            return;
        }
        Print(out_, u"Load Balance Policy: ");
        Print(out_, u"%wS\n", PolicyName(policy));
    }
    Print(out_, u"Number of Paths: %d\n", paths);
    unsigned mix = 0;
    for (ULONG i = 0; i < paths; ++i) {
        const ZANTOR_PATHINFO& p = disk.Paths[i];
        // Bit 1 stands for iSCSI over IPv6, bit 2 for iSCSI over IPv4 and bit 4 for other
        // protocols. One table has one set of widths, so the widest kind decides: one IPv4 path
        // and four Fibre Channel paths give 6, reduced to 4 and the middle set. With bit 1 set, or
        // with no paths, the wide set is used.
        mix |= p.Protocol == PROT_ISCSI ? (p.TargetIPv4Address == 0 ? 1u : 2u) : 4u;
    }
    if (!(mix & 1) && (mix & 4)) mix = 4;
    const ColumnSet& set = mix == 2 ? kNarrow : mix == 4 ? kMiddle : kWide;
    if (verbose) {
        Print(out_, set.verbose, u"State", u"DSM ID", u"NexusID", u"Initiator Name", u"Initiator Address",
              u"Target Portal", u"Path Wt.");
        Print(out_, set.verbose, u"=====", u"======", u"=======", u"==============", u"=================",
              u"=============", u"========");
    } else {
        Print(out_, set.header, u"DSM ID", u"NexusID", u"Initiator Address", u"Target Portal");
        Print(out_, set.header, u"======", u"=======", u"=================", u"=============");
    }
    const bool failOverType = policy == 1 || policy == 5 || policy == 8;
    std::u16string weight = u"N/A";
    // Filled at the first iSCSI row of a verbose listing and then shared by the later rows. The
    // flag, not the pointer, records the attempt, so a failed fetch is not repeated for each path.
    IscsiHbaList* adapters = nullptr;
    bool adaptersFetched = false;
    ULONG adaptersResult = 0;
    for (ULONG i = 0; i < paths; ++i) {
        const ZANTOR_PATHINFO& p = disk.Paths[i];
        WCHAR adapterName[MAX_TARGET_ADAPTER_NAME_LENGTH] = {};
        // The copy leaves out the last element, which stays zero from the initializer, so the name
        // is terminated even if the source is not.
        std::memcpy(adapterName, p.TargetAdapterName, sizeof adapterName - sizeof(WCHAR));
        // a. State and weight.
        std::u16string state;
        if (verbose) {
            state = PathStateName(p.PathState);
            if (p.Protocol == PROT_FCP) {
                // For Fibre Channel an empty adapter name overrides the reported state. Otherwise
                // policies 1, 5 and 8 keep the name from PathStateName, and the others show
                // whether the path is a proxy path.
                if (adapterName[0] == 0) state = u"Unavailable";
                else if (!failOverType) state = p.Proxy == 0 ? u"Active/Optimized" : u"Active/Unoptimized";
            }
            if (policy == 5) weight = nt::FormatW(u"%lu", p.PathWeight);
        }
        // b. Each row's own texts: nothing carries over from the path before.
        WCHAR name[kInitiatorChars] = {};
        WCHAR address[kInitiatorChars] = {};
        std::u16string portal;
        unsigned nexusClass = 0;
        const KALDO_SCSI_ADDR& a = p.ScsiAddress;
        if (p.Protocol == PROT_ISCSI) {
            // c.
            if (verbose && !adaptersFetched) {
                adaptersResult = ZantorGetiSCSIAdapterIndexMap(adapters);
                adaptersFetched = true;
            }
            USHORT socket = 0;
            // A failed lookup prints a notice but does not drop the row: the IDs and the portal
            // come from the path itself, and the columns that were not found stay blank.
            if (GetIScsiPathInfo(a.PortNumber, a.ScsiPathId, a.TargetId, address, &socket, name) != 0) {
                Print(out_, u"************Invalid iSCSI Path info****************\n");
            } else if (verbose && adaptersResult == 0 && adapters) {
                MatchIscsiAdapterName(address, name, *adapters, p);
            }
            if (p.TargetIPv4Address != 0) {
                const ULONG ip = p.TargetIPv4Address;
                // The address is held with its first octet in the high byte: 0xC000020A prints as
                // 192.0.2.10.
                portal = nt::FormatW(u"%u.%u.%u.%u", ip >> 24 & 0xFF, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF);
            } else {
                for (int k = 0; k < 16; ++k) {
                    portal += nt::FormatW(u"%02x", p.TargetIPv6Address[k]);
                    if (k % 2 == 1 && k != 15) portal += u":";
                }
            }
            nexusClass = 3;
        } else if (p.Protocol == PROT_FCP) {
            // d.
            if (LookupFcpPath(a.ScsiPathId, a.PortNumber, a.TargetId, address, name) != 0)
                Print(out_, u"************Invalid FCP Path info****************\n");
            // "%wS Slot:%wS" with the target port's WWN and adapter name.
            portal = hostlookup::FormatWwn(p.TargetFcpPortname) + u" Slot:" + adapterName;
            nexusClass = p.Proxy == 1 ? 2 : 1;
        }
        // e. and f.
        const std::u16string dsmId = FourDecimalPairs(a.PortNumber, a.ScsiPathId, a.TargetId, a.Lun);
        // Shares its first three parts with the DSM ID and replaces the LUN by the path class:
        // 02000100 with Proxy 1 becomes 02000102, and an iSCSI path 04000000 becomes 04000003.
        const std::u16string nexusId = FourDecimalPairs(a.PortNumber, a.ScsiPathId, a.TargetId, nexusClass);
        if (verbose) {
            Print(out_, set.verbose, state.c_str(), dsmId.c_str(), nexusId.c_str(), name, address, portal.c_str(),
                  weight.c_str());
        } else {
            Print(out_, set.row, dsmId.c_str(), nexusId.c_str(), address, portal.c_str());
        }
    }
    FreeIscsiHbaList(adapters);
}

// ---------------------------------------------------------------- host lookups

void Brask::BuildVolumeMapIfSupported() {
    if (IsVersion(5, 2)) hostlookup::BuildVolumeMap(volumeMap_, hostlookup::BraskVolumeOptions());
}

void Brask::ClearVolumeMapIfSupported() {
    if (IsVersion(5, 2)) hostlookup::ClearVolumeMap(volumeMap_);
}

void Brask::BuildFcpMapping() { hba_->GetFCPAdapterMapping(fcpMapping_); }

void Brask::ClearFcpMapping() { hba_->ClearFCPAdapterMapping(fcpMapping_); }

int Brask::LookupFcpPath(ULONG bus, ULONG port, ULONG target, WCHAR* address, WCHAR* name) {
    // The key takes bus before port, while GetIScsiPathInfo takes port before bus; the types would
    // not reveal a swap. When the key is missing, both buffers are left as they were.
    auto it = fcpMapping_.find(hostlookup::FcpKey(bus, port, target));
    if (it == fcpMapping_.end()) return 1;
    CopyOut(name, kInitiatorChars, it->second->adapterName);
    CopyOut(address, kInitiatorChars, hostlookup::FormatWwn(it->second->initiatorPortName));
    return 0;
}

int Brask::GetIScsiPathInfo(ULONG port, ULONG bus, ULONG target, WCHAR* address, USHORT* socket, WCHAR* name) {
    hostlookup::IscsiPathInfo info;
    const auto r = hostlookup::LookupIscsiPath(iscsi_, port, bus, target, hostlookup::InitiatorNames::kBrask, &info);
    using hostlookup::IscsiLookup;
    if (r == IscsiLookup::kNoMappingData) return kFailed;
    if (r == IscsiLookup::kQueryFailed || r == IscsiLookup::kNoMapping) return kOperation;
    // Copied before the session result is examined, so a failed session query still leaves the
    // initiator name for the row.
    CopyOut(name, kInitiatorChars, info.initiatorName);
    if (r == IscsiLookup::kSessionFailed) return kOperation;
    if (r == IscsiLookup::kFound) {
        CopyOut(address, kInitiatorChars, info.connectionAddress);
        *socket = info.connectionSocket;
    }
    return kSuccess;
}

}  // namespace brask
