// The MOF of MPIO's WMI classes and of the DSM classes MPIO defines, as
// the image resource "MPIOMOF" carries it.
#include "mpio/mpio_wmi.h"

namespace mpio {

// Tells WMI clients how to decode the data blocks this provider code exchanges with them. The
// WmiDataId numbers give the order of the fields in a block, so a change here must go with one in
// the BlockWriter calls of DiskQuery and MpioQuery and in the offsets of MpioSet: RetryCount has
// id 4 and is read at byte 12. InstanceName and Active have no id and take no room in the block.
// WmiSizeIs names the count that sizes an array, and that count stands before its array. Embedded
// classes, those without Dynamic, stand before the classes that use them.
const char kMpioMofText[] = R"MOF(
[WMI, guid("{ECC82830-F9E2-4563-8964-149557A70C38}")]
class MPIO_DRIVE_INFO
{
    [WmiDataId(1), read, Description("Number of paths to the multipath disk."), CIMTYPE("uint32")] uint32 NumberPaths;
    [WmiDataId(2), read, Description("Serial number of the multipath disk."), CIMTYPE("string")] string SerialNumber;
    [WmiDataId(3), read, Description("Name of the DSM that claims the disk."), CIMTYPE("string")] string DsmName;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Multipath disks."), guid("{11F7AFED-1DD6-449F-83C5-94B15000D85F}")]
class MPIO_DISK_INFO
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, Description("Number of multipath disks."), CIMTYPE("uint32")] uint32 NumberDrives;
    [WmiDataId(2), read, WmiSizeIs("NumberDrives"), Description("The multipath disks."), CIMTYPE("object:MPIO_DRIVE_INFO")] MPIO_DRIVE_INFO DriveInfo[];
};

[WMI, guid("{39EA5750-6F3F-4212-A83D-23F4B529706A}")]
class MPIO_CONTROLLER_INFO
{
    [WmiDataId(1), read, Description("Type of the controller identifier."), CIMTYPE("uint32")] uint32 IdentifierType;
    [WmiDataId(2), read, Description("State of the controller."), CIMTYPE("uint32")] uint32 ControllerState;
    [WmiDataId(3), read, Description("Name of the DSM the controller is associated with."), CIMTYPE("string")] string AssociatedDsm;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Controllers of the multipath disks."), guid("{833EF602-DBF2-4342-B47E-001FBABF7E4B}")]
class MPIO_CONTROLLER_CONFIGURATION
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, Description("Number of controllers."), CIMTYPE("uint32")] uint32 NumberControllers;
    [WmiDataId(2), read, WmiSizeIs("NumberControllers"), Description("The controllers."), CIMTYPE("object:MPIO_CONTROLLER_INFO")] MPIO_CONTROLLER_INFO ControllerInfo[];
};

[WMI, guid("{6EFA0FF2-DE92-4E0B-A03E-4EF8270883C1}")]
class MPIO_SCSI_ADDRESS
{
    [WmiDataId(1), read, CIMTYPE("uint8")] uint8 PortNumber;
    [WmiDataId(2), read, CIMTYPE("uint8")] uint8 ScsiPathId;
    [WmiDataId(3), read, CIMTYPE("uint8")] uint8 TargetId;
    [WmiDataId(4), read, CIMTYPE("uint8")] uint8 Lun;
};

[WMI, guid("{3AEAAEBB-BFC0-48B2-AF74-15A2419B19B3}")]
class MPIO_PDO_INFO
{
    [WmiDataId(1), read, Description("Path identifier of the path."), CIMTYPE("uint64")] uint64 PathIdentifier;
    [WmiDataId(2), read, Description("SCSI address of the path."), CIMTYPE("object:MPIO_SCSI_ADDRESS")] MPIO_SCSI_ADDRESS ScsiAddress;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Paths of a multipath disk."), guid("{169D33D9-9FCE-4C3B-81E8-6130A175B91C}")]
class MPIO_GET_DESCRIPTOR
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, Description("Number of paths."), CIMTYPE("uint32")] uint32 NumberPdos;
    [WmiDataId(2), read, Description("Name of the multipath disk."), CIMTYPE("string")] string DeviceName;
    [WmiDataId(3), read, WmiSizeIs("NumberPdos"), Description("The paths."), CIMTYPE("object:MPIO_PDO_INFO")] MPIO_PDO_INFO PdoInformation[];
};

[Dynamic, Provider("WmiProv"), WMI, Description("Path verification and retry settings."), guid("{C75869D5-D060-4761-9228-370F96B29F69}")]
class MPIO_TIMERS_COUNTERS
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, write, Description("Periodic verification of failed paths is on."), CIMTYPE("uint32")] uint32 PathVerifyEnabled;
    [WmiDataId(2), read, write, Description("Seconds between verifications of failed paths."), CIMTYPE("uint32")] uint32 PathVerificationPeriod;
    [WmiDataId(3), read, write, Description("Seconds a request waits for a path to come back."), CIMTYPE("uint32")] uint32 PDORemovePeriod;
    [WmiDataId(4), read, write, Description("Retries of a request."), CIMTYPE("uint32")] uint32 RetryCount;
    [WmiDataId(5), read, write, Description("Seconds before a retry."), CIMTYPE("uint32")] uint32 RetryInterval;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Unique identifier of a DSM."), guid("{7B47CBE2-63D0-4E6B-B987-4BFCBD6C368E}")]
class DSM_QueryUniqueId
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, Description("Unique identifier of the DSM."), CIMTYPE("uint64")] uint64 DsmUniqueId;
};

[WMI, guid("{3C274806-9A83-4B91-BE3D-3264BEFF4742}")]
class MPIO_DSM_Path
{
    [WmiDataId(1), read, write, CIMTYPE("uint64")] uint64 DsmPathId;
    [WmiDataId(2), read, write, CIMTYPE("uint64")] uint64 Reserved;
    [WmiDataId(3), read, write, CIMTYPE("uint32")] uint32 PathWeight;
    [WmiDataId(4), read, write, CIMTYPE("uint32")] uint32 PrimaryPath;
};

[WMI, guid("{91813189-C5BD-4D5F-910B-E96633B25E77}")]
class DSM_Load_Balance_Policy
{
    [WmiDataId(1), read, write, CIMTYPE("uint32")] uint32 Version;
    [WmiDataId(2), read, write, CIMTYPE("uint32")] uint32 LoadBalancePolicy;
    [WmiDataId(3), read, write, CIMTYPE("uint32")] uint32 DSMPathCount;
    [WmiDataId(4), read, write, CIMTYPE("uint32")] uint32 Reserved;
    [WmiDataId(5), read, write, WmiSizeIs("DSMPathCount"), CIMTYPE("object:MPIO_DSM_Path")] MPIO_DSM_Path DSM_Paths[];
};

[WMI, guid("{D594BD6C-6ED6-4CA8-AEF8-9F52FF2168D5}")]
class MPIO_DSM_Path_V2
{
    [WmiDataId(1), read, write, CIMTYPE("uint64")] uint64 DsmPathId;
    [WmiDataId(2), read, write, CIMTYPE("uint64")] uint64 Reserved;
    [WmiDataId(3), read, write, CIMTYPE("uint32")] uint32 PathWeight;
    [WmiDataId(4), read, write, CIMTYPE("uint32")] uint32 PrimaryPath;
    [WmiDataId(5), read, write, CIMTYPE("uint32")] uint32 OptimizedPath;
    [WmiDataId(6), read, write, CIMTYPE("uint32")] uint32 PreferredPath;
    [WmiDataId(7), read, write, CIMTYPE("uint32")] uint32 FailedPath;
    [WmiDataId(8), read, write, CIMTYPE("uint32")] uint32 TargetPortGroup_State;
    [WmiDataId(9), read, write, CIMTYPE("uint32")] uint32 ALUASupport;
    [WmiDataId(10), read, write, CIMTYPE("uint8")] uint8 SymmetricLUA;
    [WmiDataId(11), read, write, CIMTYPE("uint8")] uint8 TargetPortGroup_Preferred;
    [WmiDataId(12), read, write, CIMTYPE("uint16")] uint16 TargetPortGroup_Identifier;
    [WmiDataId(13), read, write, CIMTYPE("uint32")] uint32 TargetPort_Identifier;
    [WmiDataId(14), read, write, CIMTYPE("uint32")] uint32 Reserved32;
    [WmiDataId(15), read, write, CIMTYPE("uint64")] uint64 Reserved64;
};

[WMI, guid("{29E087E3-91AC-40F9-A834-30F5CA9A5C58}")]
class DSM_Load_Balance_Policy_V2
{
    [WmiDataId(1), read, write, CIMTYPE("uint32")] uint32 Version;
    [WmiDataId(2), read, write, CIMTYPE("uint32")] uint32 LoadBalancePolicy;
    [WmiDataId(3), read, write, CIMTYPE("uint32")] uint32 DSMPathCount;
    [WmiDataId(4), read, write, CIMTYPE("uint32")] uint32 Reserved;
    [WmiDataId(5), read, write, WmiSizeIs("DSMPathCount"), CIMTYPE("object:MPIO_DSM_Path_V2")] MPIO_DSM_Path_V2 DSM_Paths[];
};

[Dynamic, Provider("WmiProv"), WMI, Description("Load-balance policy operations of a DSM."), guid("{C944053C-C90F-4012-B775-1F1A261D4BE4}")]
class DSM_LB_Operations
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiMethodId(1), Implemented, Description("Sets the load-balance policy of the disk.")]
    void DSMSetLoadBalancePolicy([in, ID(0), CIMTYPE("object:DSM_Load_Balance_Policy")] DSM_Load_Balance_Policy LoadBalancePolicy,
                                 [out, ID(1), CIMTYPE("uint32")] uint32 Status);
    [WmiMethodId(2), Implemented, Description("Sets the load-balance policy of the disk, with target port groups.")]
    void DSMSetLoadBalancePolicyALUA([in, ID(0), CIMTYPE("object:DSM_Load_Balance_Policy_V2")] DSM_Load_Balance_Policy_V2 LoadBalancePolicy,
                                     [out, ID(1), CIMTYPE("uint32")] uint32 Status);
};

[Dynamic, Provider("WmiProv"), WMI, Description("Load-balance policy of a disk."), guid("{20A4663B-BF54-4738-B403-0CFC71ECFC90}")]
class DSM_QueryLBPolicy
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, CIMTYPE("object:DSM_Load_Balance_Policy")] DSM_Load_Balance_Policy LoadBalancePolicy;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Load-balance policy of a disk, with target port groups."), guid("{D14FED0E-BDFB-4615-8578-350C4C2B06D7}")]
class DSM_QueryLBPolicy_V2
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, CIMTYPE("object:DSM_Load_Balance_Policy_V2")] DSM_Load_Balance_Policy_V2 LoadBalancePolicy;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Load-balance policies a disk supports."), guid("{FFCF3F4E-BAB6-455C-BA99-D60CFBC5887D}")]
class DSM_QuerySupportedLBPolicies
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, CIMTYPE("uint32")] uint32 SupportedLBPoliciesCount;
    [WmiDataId(2), read, WmiSizeIs("SupportedLBPoliciesCount"), CIMTYPE("object:DSM_Load_Balance_Policy")] DSM_Load_Balance_Policy Supported_LB_Policies[];
};

[Dynamic, Provider("WmiProv"), WMI, Description("Load-balance policies a disk supports, with target port groups."), guid("{FC777B74-7BCC-47AE-AA63-59656BA593FE}")]
class DSM_QuerySupportedLBPolicies_V2
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, CIMTYPE("uint32")] uint32 SupportedLBPoliciesCount;
    [WmiDataId(2), read, WmiSizeIs("SupportedLBPoliciesCount"), CIMTYPE("object:DSM_Load_Balance_Policy_V2")] DSM_Load_Balance_Policy_V2 Supported_LB_Policies[];
};
)MOF";

}  // namespace mpio
