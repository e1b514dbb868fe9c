/*
 * Turns the service's disk and path records into the texts and images of the rows, and decides
 * which path commands are grayed. FillDiskTexts and FillPathTexts reset their target and derive
 * each row from one record; FillPathTexts finishes through SetPathStateString, which needs the
 * state, proxy and initiator type already in the row. PathCommandGrayed and DiskSupportsPolicy
 * then work on the filled rows, not on the records. The only shared data are constant tables, so
 * results depend on the arguments alone.
 */
#include "node_texts.h"

#include <algorithm>
#include <cstdio>

#include "mmc/winuser.h"
#include "nt/ntdef.h"

namespace lomarin {
namespace {

struct CodeName {
    ULONG code;
    const char16_t* name;
};

constexpr CodeName kPolicyNames[] = {
    {kPolicyFailOver, u"FailOver Only"},         {kPolicyRoundRobin, u"Round Robin"},
    {kPolicyRoundRobinSubset, u"Round Robin with Subset"}, {kPolicyLeastQueueDepth, u"Dynamic Least Queue Depth"},
    {kPolicyWeightedPaths, u"Least Weighted Paths"}, {kPolicyLeastBlocks, u"Least Blocks"},
    {kPolicyAutoAssigned, u"Auto Assigned"},
};

// The default policy's row text differs from the disk's name for code 5
// and knows no Least Blocks.
constexpr CodeName kDefaultPolicyTexts[] = {
    {kPolicyFailOver, u"FailOver Only"},         {kPolicyRoundRobin, u"Round Robin"},
    {kPolicyRoundRobinSubset, u"Round Robin with Subset"}, {kPolicyLeastQueueDepth, u"Dynamic Least Queue Depth"},
    {kPolicyWeightedPaths, u"Weighted Paths"},   {kPolicyAutoAssigned, u"Auto Assigned"},
};

// Codes 3 to 5 have no entry and come out as "Unknown".
constexpr CodeName kClusterModes[] = {
    {0, u"Mixed"}, {1, u"Standby"}, {2, u"Partner"}, {6, u"Dual-Fabric"}, {7, u"Single System Image"}, {254, u"None"},
};

// The first match wins, so a code should appear once in a table. The caller picks the text for a
// code that is not listed.
template <size_t N>
const char16_t* Lookup(const CodeName (&table)[N], ULONG code, const char16_t* otherwise) {
    for (const CodeName& e : table)
        if (e.code == code) return e.name;
    return otherwise;
}

std::u16string Ascii(const char* s) { return nt::Widen(s); }

// A NUL-terminated text of the service, or "" for none.
std::u16string Text(const WCHAR* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

// A text inside a fixed array of a record: up to its NUL or the array's end.
template <size_t N>
std::u16string Bounded(const WCHAR (&s)[N]) {
    const WCHAR* end = std::find(s, s + N, WCHAR(0));
    return std::u16string(s, end);
}

// Longer than 260 characters: the first 256 and "...".
void CutLong(std::u16string* s) {
    // Texts of 257 to 260 characters stay whole; one of 261 becomes 256 plus the dots, 259 in all.
    if (s->size() > 260) {
        s->resize(256);
        *s += u"...";
    }
}

// Eight pairs of digits and seven colons make 23 characters, which fit the buffer with the NUL.
std::u16string ColonHex(const UCHAR (&b)[8]) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7]);
    return Ascii(text);
}

// Two digits are a minimum, not a limit: 2, 0, 1, 3 gives "02000103", while a value of 100 takes
// three digits and shifts the rest. The buffer has room for four full 32-bit numbers.
std::u16string FourDigits(unsigned a, unsigned b, unsigned c, unsigned d) {
    char text[48];
    std::snprintf(text, sizeof text, "%02u%02u%02u%02u", a, b, c, d);
    return Ascii(text);
}

bool In(LONG v, std::initializer_list<LONG> set) { return std::find(set.begin(), set.end(), v) != set.end(); }
bool InU(ULONG v, std::initializer_list<ULONG> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

}  // namespace

const char16_t* GetPolicyName(ULONG code) { return Lookup(kPolicyNames, code, u"Unknown"); }
// Codes of 0 and below are answered before the cast, which would turn a negative code into a large
// unsigned one. 0 is also what GetDefaultLBPolicy gives without a connection.
const char16_t* DefaultPolicyText(LONG code) {
    return code <= 0 ? u"Unavailable" : Lookup(kDefaultPolicyTexts, static_cast<ULONG>(code), u"Unavailable");
}
const char16_t* GetClusterModeName(ULONG code) { return Lookup(kClusterModes, code, u"Unknown"); }

// Units are binary and MB is the smallest. 1610612736 bytes is at least 1 GB and below 1 TB, so it
// is divided by 2^30 and gives "1.50GB". Below 1024 bytes the text is empty.
std::u16string SizeText(ULONGLONG bytes) {
    constexpr ULONGLONG kMB = 1ull << 20, kGB = 1ull << 30, kTB = 1ull << 40;
    if (bytes < 1024) return {};
    double value;
    const char* unit;
    if (bytes < kGB) value = static_cast<double>(bytes) / kMB, unit = "MB";
    else if (bytes < kTB) value = static_cast<double>(bytes) / kGB, unit = "GB";
    else value = static_cast<double>(bytes) / kTB, unit = "TB";
    char text[64];
    std::snprintf(text, sizeof text, "%0.2f%s", value, unit);
    return Ascii(text);
}

void FillDiskTexts(const _VD_INFO& r, DiskTexts* d) {
    // The image code belongs to the caller, not to the record's texts, so it is carried over the
    // reset.
    const LONG image = d->imageCode;
    *d = DiskTexts{};
    d->imageCode = image;
    d->storageSystem = Text(r.szFilerName);
    d->storageSystemPath = Text(r.szFilerDiskPath);
    d->serialNumber = Text(r.szDiskSerialNum);
    // A policy of 0 leaves code and text at the defaults of DiskTexts instead of showing
    // "Unknown".
    if (r.LBPolicy != 0) {
        d->policyCode = r.LBPolicy;
        d->policyText = GetPolicyName(r.LBPolicy);
    }
    d->clusterMode = r.uiFilerCfMode;
    d->clusterModeText = GetClusterModeName(r.uiFilerCfMode);
    d->mountPoints = Text(r.szHostMountPaths);
    CutLong(&d->mountPoints);
    d->lunText = Ascii(std::to_string(r.Lun).c_str());
    // A disk the host has not numbered (0, or a negative number from a
    // service that could not read it) shows "Disk" alone.
    d->diskText = u"Disk";
    if (r.DiskID > 0) d->diskText += u" " + Ascii(std::to_string(r.DiskID).c_str());
    d->displayText = d->diskText;
    if (!d->mountPoints.empty()) d->displayText += u" (" + d->mountPoints + u")";
    // A second cut is needed because the disk name and brackets add to an already shortened list:
    // 259 characters of mount points after "Disk 3" make 268, so the text is cut again and loses
    // its closing bracket.
    CutLong(&d->displayText);
    d->sizeText = SizeText(r.uiDiskSize);
    if (r.virtualDiskType == eVirtualDiskType_LUN && r.bBootOrSystemDisk) d->imageCode = kBootDiskImageCode;
    // The list may be absent, so the pointer is tested before the count is used. Only the low byte
    // of a descriptor is the policy: 0x0103 is stored as 3.
    if (r.loadBalancePolicies.LBPDescriptors != nullptr)
        for (ULONG i = 0; i < r.loadBalancePolicies.ulNumberDescriptors; ++i)
            d->supportedPolicies.push_back(static_cast<UCHAR>(r.loadBalancePolicies.LBPDescriptors[i] & 0xFF));
    std::copy(std::begin(r.ucReservationKey), std::end(r.ucReservationKey), d->reservationKey);
}

int DiskImage(LONG imageCode) { return imageCode == kBootDiskImageCode ? kImageBootDisk : kImageDisk; }

// Auto Assigned has two codes in the disk's list, its own and the alias; other policies must match
// exactly. A disk with an empty list supports none.
bool DiskSupportsPolicy(const DiskTexts& disk, ULONG code) {
    for (UCHAR p : disk.supportedPolicies)
        if (p == code || (code == kPolicyAutoAssigned && p == kPolicyAutoAssignedAlias)) return true;
    return false;
}

// Sets only the text and image, from the row's state, proxy and initiator type and the disk's
// policy. It replaces the whole text, so anything appended earlier is lost.
void SetPathStateString(PathTexts* row, ULONG policy) {
    // Under the policies that spread I/O, an FCP path says whether it goes
    // through the owning controller (optimized) or its partner (proxy).
    const bool showsAccess =
        row->initiatorType == eInitiatorType_FCP && !InU(policy, {kPolicyFailOver, kPolicyAutoAssigned, kPolicyWeightedPaths});
    const char16_t* access = row->proxy == 0 ? u"/Optimized" : u"/Unoptimized";
    switch (row->state) {
    case eEVrexDSMPathState_Active:
        row->stateText = u"Active";
        if (showsAccess) row->stateText += access;
        row->image = kImagePathActive;
        break;
    case eEVrexDSMPathState_Passive:
        // Where access is shown, a passive FCP path with proxy 0 or 1 reads "Active/Optimized" or
        // "Active/Unoptimized" and differs from an active one only by its image. With proxy 2 or
        // more it reads "Passive".
        row->stateText = showsAccess && row->proxy < 2 ? std::u16string(u"Active") + access : u"Passive";
        row->image = kImagePathPassive;
        break;
    case eEVrexDSMPathState_Failed: row->stateText = u"Failed", row->image = kImagePathFailed; break;
    case eEVrexDSMPathState_PendingRemove: row->stateText = u"Pending Remove", row->image = kImagePathPendingRemove; break;
    case eEVrexDSMPathState_Removed: row->stateText = u"Removed", row->image = kImagePathRemoved; break;
    case eEVrexDSMPathState_Disabled: row->stateText = u"Disabled", row->image = kImagePathRemoved; break;
    // For the two pending states the text names the state to come, while the image is still that
    // of the state being left.
    case eEVrexDSMPathState_PendingActive: row->stateText = u"Pending Active", row->image = kImagePathPassive; break;
    case eEVrexDSMPathState_PendingPassive: row->stateText = u"Pending Passive", row->image = kImagePathActive; break;
    case eEVrexDSMPathState_Degraded: row->stateText = u"Degraded", row->image = kImagePathPassive; break;
    default: {
        row->stateText = u"Unavailable";
        row->image = kImagePathPassive;
        char text[64];
        std::snprintf(text, sizeof text, "PathMgmtData::SetPathStateString state = 0x%x",
                      static_cast<unsigned>(row->state));
        OutputDebugStringA(text);
    }
    }
}

// The order matters: defaults first, then the plain values, the fields of the initiator type, and
// last the state text, which depends on what came before. A path that is neither FCP nor iSCSI
// keeps the default initiator and target texts.
void FillPathTexts(const _VD_PATH_INFO& r, ULONG policy, PathTexts* row) {
    *row = PathTexts{};
    const std::u16string na = u"Not Available";
    row->stateText = row->dsmIdText = row->nexusIdText = row->initiatorName = row->initiatorAddress = row->target = na;
    // "N/A" stands for a value that does not apply to the path, such as an IQN on FCP, and "Not
    // Available" for one that could not be had.
    row->preferred = row->weightText = row->iqn = u"N/A";
    row->dsmId = r.pathId;
    row->weight = r.pathWeight;
    row->state = r.pathState;
    row->proxy = r.ProxyPathInfo;
    row->initiatorType = r.initiatorType;
    row->preferred = r.PrimaryPathInfo != 0 ? u"Yes" : u"No";
    // Last pair of the nexus ID: 1 for FCP, 2 for FCP with proxy 1, 3 for iSCSI, 0 for anything
    // else. Port 2, bus 0, target 1 over an FCP proxy path gives "02000102"; the DSM ID has the
    // LUN in that place, so LUN 5 gives "02000105".
    unsigned nexusClass = 0;
    if (r.initiatorType == eInitiatorType_FCP) nexusClass = r.ProxyPathInfo == 1 ? 2 : 1;
    else if (r.initiatorType == eInitiatorType_ISCSI) nexusClass = 3;
    const _VD_SCSI_ADDRESS& a = r.SCSIAddress;
    row->nexusIdText = FourDigits(a.port, a.bus, a.target, nexusClass);
    row->dsmIdText = FourDigits(a.port, a.bus, a.target, a.Lun);
    if (r.initiatorType == eInitiatorType_FCP) {
        const _VD_FCP_PATH_INFO& f = r.FCPPathInfo;
        row->initiatorName = Bounded(f.InitiatorFCPAdapterName);
        row->initiatorAddress = ColonHex(f.initiatorFCPPortName);
        const std::u16string adapter = Bounded(f.targetFCPAdapterName);
        // Without a target adapter name the record's state is overridden and the target stays "Not
        // Available". This has to happen before SetPathStateString reads the state.
        if (adapter.empty()) row->state = kPathStateNoTarget;
        else row->target = ColonHex(f.targetFCPPortName) + u" Slot:" + adapter;
    } else if (r.initiatorType == eInitiatorType_ISCSI) {
        const _VD_ISCSI_PATH_INFO& s = r.iSCSIPathInfo;
        row->initiatorName = Bounded(s.initiatorName);
        row->initiatorAddress = Bounded(s.hba_description);
        row->iqn = Bounded(s.iqn);
        char text[64];
        // A zero IPv4 address selects the IPv6 one. The IPv4 word is printed from its highest byte
        // down, followed by the port.
        if (s.target_ip_address != 0) {
            const ULONG ip = s.target_ip_address;
            std::snprintf(text, sizeof text, "%d.%d.%d.%d/%d", static_cast<int>(ip >> 24 & 0xFF),
                          static_cast<int>(ip >> 16 & 0xFF), static_cast<int>(ip >> 8 & 0xFF),
                          static_cast<int>(ip & 0xFF), static_cast<int>(s.target_ip_port));
            row->target = Ascii(text);
        } else {
            // Written in full, without shortening runs of zeros: a colon follows every second byte
            // but the last, giving eight groups of four digits. The port is not shown in this
            // form.
            std::string v6;
            for (int i = 0; i < 16; ++i) {
                std::snprintf(text, sizeof text, "%02x", s.target_ipv6_address[i]);
                v6 += text;
                if (i % 2 == 1 && i != 15) v6 += ':';
            }
            row->target = Ascii(v6.c_str());
        }
    }
    // The number is in row->weight under any policy; only the text is held back where weights play
    // no part.
    if (policy == kPolicyWeightedPaths) row->weightText = Ascii(std::to_string(r.pathWeight).c_str());
    SetPathStateString(row, policy);
    // Must come after SetPathStateString, which assigns the text anew. An active FCP path with
    // proxy 0 under Round Robin ends as "Active/Optimized *"; setting the state text again drops
    // the mark.
    if (r.initiatorType == eInitiatorType_FCP && r.ProxyPathInfo == 0) row->stateText += u" *";
}

// The reference points into the row or to a static empty string, so it must not outlive the row.
// The type is a parameter so that other rows can be read by the type of the row they are compared
// with.
const std::u16string& GetInitiatorText(const PathTexts& row, LONG type) {
    static const std::u16string kNone;
    if (type == eInitiatorType_FCP) return row.initiatorAddress;
    if (type == eInitiatorType_ISCSI) return row.iqn;
    return kNone;
}

// True means grayed. The rows are those of the same disk and may include the row itself; a command
// without a case is never grayed.
bool PathCommandGrayed(UINT command, const PathTexts& row, const std::vector<const PathTexts*>& rows, ULONG policy) {
    using enum EVrexDSMPathState;
    const LONG s = row.state;
    switch (command) {
    case kCmdDisablePath: {
        // Never the disk's last usable path.
        bool otherUsable = false;
        // The row is told from the others by its dsmId. Paths in pending or degraded states do not
        // count as usable.
        for (const PathTexts* p : rows)
            if (p->dsmId != row.dsmId && In(p->state, {eEVrexDSMPathState_Active, eEVrexDSMPathState_Passive}))
                otherUsable = true;
        if (!otherUsable) return true;
        // Outside these three policies an active path cannot be disabled directly. With FailOver
        // Only, one active and one passive path, the command is grayed on the active path and
        // offered on the passive one.
        if (!InU(policy, {kPolicyRoundRobin, kPolicyRoundRobinSubset, kPolicyLeastQueueDepth}) &&
            s == eEVrexDSMPathState_Active)
            return true;
        return In(s, {eEVrexDSMPathState_Failed, eEVrexDSMPathState_PendingRemove, eEVrexDSMPathState_Removed,
                      eEVrexDSMPathState_Disabled});
    }
    case kCmdSetActive:
        return In(s, {eEVrexDSMPathState_Disabled, eEVrexDSMPathState_Failed, eEVrexDSMPathState_Active,
                      eEVrexDSMPathState_PendingRemove, eEVrexDSMPathState_Removed}) ||
               InU(policy, {kPolicyAutoAssigned, kPolicyRoundRobin, kPolicyWeightedPaths, kPolicyLeastQueueDepth});
    // Mirrors Set Active, with FailOver Only grayed as well: under that policy a path can be made
    // active but not passive.
    case kCmdSetPassive:
        return In(s, {eEVrexDSMPathState_Disabled, eEVrexDSMPathState_Failed, eEVrexDSMPathState_Passive,
                      eEVrexDSMPathState_PendingRemove, eEVrexDSMPathState_Removed}) ||
               InU(policy, {kPolicyAutoAssigned, kPolicyFailOver, kPolicyRoundRobin, kPolicyWeightedPaths,
                            kPolicyLeastQueueDepth});
    // The policy plays no part here; a disabled path is not in the list, so the command is offered
    // for it.
    case kCmdEnablePath:
        return In(s, {eEVrexDSMPathState_Active, eEVrexDSMPathState_Failed, eEVrexDSMPathState_Passive,
                      eEVrexDSMPathState_PendingRemove, eEVrexDSMPathState_Removed});
    // Disabling an initiator takes all its paths, so one path on it that is not passive is enough
    // to gray the command, the row's own included. With one active and one passive path on the
    // same initiator it is grayed on both. An initiator without a text cannot be matched and is
    // grayed too.
    case kCmdDisableInitiator: {
        const std::u16string& mine = GetInitiatorText(row, row.initiatorType);
        if (mine.empty()) return true;
        for (const PathTexts* p : rows)
            if (GetInitiatorText(*p, row.initiatorType) == mine && p->state != eEVrexDSMPathState_Passive) return true;
        return false;
    }
    case kCmdSetPathWeight: return policy != kPolicyWeightedPaths;
    case kCmdDisplayIqn: return row.initiatorType != eInitiatorType_ISCSI;
    default: return false;
    }
}

// Reads leading digits and stops at the first other character: "12a" gives 12, and an empty text
// or "-5" gives 0. The 64-bit result keeps a ten-digit entry such as 9999999999 whole, so it stays
// above kWeightLimit instead of wrapping to a smaller weight.
ULONGLONG ParseWeight(const WCHAR* text) {
    ULONGLONG v = 0;
    // 19 digits still fit in 64 bits.
    for (int n = 0; n < 19 && *text >= u'0' && *text <= u'9'; ++text, ++n) v = v * 10 + static_cast<ULONGLONG>(*text - u'0');
    return v;
}

}  // namespace lomarin
