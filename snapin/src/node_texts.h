// What the virtual-disk nodes and path rows show, made from the service's
// records: names of policies and cluster modes, the disk's texts, the
// path's texts, state and image, and which path commands a row offers.
// Plain functions on plain records, so the console nodes stay thin and
// the rules can be checked without a console.
#pragma once

#include <string>
#include <vector>

#include "tarnwell/pathmgmt.h"

namespace lomarin {

// Scope images of the snap-in's strip.
enum : int {
    kImageTop = 0,
    kImageTopOpen = 1,
    kImageDisk = 3,
    kImagePathPassive = 19,
    kImagePathActive = 20,
    kImagePathFailed = 21,
    kImagePathPendingRemove = 22,
    kImagePathRemoved = 23,
    kImageVirtualDisks = 27,
    kImageVirtualDisksOpen = 28,
    kImageBootDisk = 30,
};

// The image code a boot or system LUN gets (SetDiskImage turns it into
// kImageBootDisk).
inline constexpr LONG kBootDiskImageCode = 12;
// The path state a row gets for an FCP path without a target adapter name.
inline constexpr LONG kPathStateNoTarget = 10;

// Load-balance policy codes.
enum : ULONG {
    kPolicyFailOver = 1,
    kPolicyRoundRobin = 2,
    kPolicyRoundRobinSubset = 3,
    kPolicyLeastQueueDepth = 4,
    kPolicyWeightedPaths = 5,
    kPolicyLeastBlocks = 6,
    kPolicyAutoAssignedAlias = 7,
    kPolicyAutoAssigned = 8,
};

// The disk's policy as the disk node names it ("Unknown" for others).
const char16_t* GetPolicyName(ULONG code);
// The DSM-wide default as "Virtual Disks" names it ("Unavailable" for others).
const char16_t* DefaultPolicyText(LONG code);
const char16_t* GetClusterModeName(ULONG code);
// "" below 1,024 bytes, else "512.00MB", "1.50GB", "1.00TB".
std::u16string SizeText(ULONGLONG bytes);

// The members of a virtual-disk node that come from its record.
struct DiskTexts {
    std::u16string displayText;  // the node's display name and column 0
    std::u16string diskText;     // "Disk" or "Disk N"
    std::u16string mountPoints;
    std::u16string storageSystem;
    std::u16string storageSystemPath;
    std::u16string lunText;
    std::u16string serialNumber;
    std::u16string sizeText;
    std::u16string policyText;
    std::u16string clusterModeText;
    ULONG policyCode = 0;
    ULONG clusterMode = 0;
    LONG imageCode = 0;
    std::vector<UCHAR> supportedPolicies;
    UCHAR reservationKey[8] = {};
};

// FillFromVirtualDiskInfo's work: every member from one record (the
// image code is left alone unless the record names a boot disk).
void FillDiskTexts(const _VD_INFO& record, DiskTexts* disk);
// The disk's image: kImageBootDisk for the boot code, else kImageDisk.
int DiskImage(LONG imageCode);
// Whether a policy item of the disk's menu is offered: its code is among
// the supported ones (Auto Assigned also as code 7).
bool DiskSupportsPolicy(const DiskTexts& disk, ULONG code);

// The members of a path row.
struct PathTexts {
    ULONG dsmId = 0;
    ULONG weight = 255;
    LONG state = 0;
    ULONG proxy = 0;
    LONG initiatorType = 0;
    std::u16string stateText;
    std::u16string dsmIdText;
    std::u16string nexusIdText;
    std::u16string initiatorName;
    std::u16string initiatorAddress;
    std::u16string target;
    std::u16string preferred;
    std::u16string weightText;
    std::u16string iqn;
    int image = kImagePathPassive;
};

// FillFromPathInfo's work, under the disk's policy code. Texts of the
// record are read within their fixed arrays (a record without a
// terminator is cut, never overrun).
void FillPathTexts(const _VD_PATH_INFO& record, ULONG diskPolicy, PathTexts* row);
// SetPathStateString: the state text and image from the state, the
// initiator type, the proxy indicator and the disk's policy. Unknown
// states write a diagnostic to the debugger output.
void SetPathStateString(PathTexts* row, ULONG diskPolicy);
// The row's initiator for a type: FCP its HBA address, iSCSI its IQN.
const std::u16string& GetInitiatorText(const PathTexts& row, LONG type);

// Path commands of menu 217.
enum : UINT {
    kCmdDisablePath = 32771,
    kCmdEnablePath = 32772,
    kCmdSetActive = 32773,
    kCmdDisableInitiator = 32774,
    kCmdSetPassive = 32775,
    kCmdSetPathWeight = 32798,
    kCmdDisplayIqn = 32799,
};

// Whether a command of menu 217 is grayed for `row` among all the disk's
// rows (`row` included) under the disk's policy; false for items the
// rules do not name.
bool PathCommandGrayed(UINT command, const PathTexts& row, const std::vector<const PathTexts*>& rows,
                       ULONG diskPolicy);

// The weight typed into the weight dialog: the digits at its start as a
// number, 0 for none. Read as 64 bits, so ten digits never wrap; the
// dialog refuses what is too large.
ULONGLONG ParseWeight(const WCHAR* text);

}  // namespace lomarin
