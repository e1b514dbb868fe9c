// Zantor: the MOF source of the image resource "KALDO_DSM_MOF": the classes
// the driver describes itself with, in the order the resource declares
// them. The platform's WMI compiles this text where Windows reads the
// compressed binary form.
#include "dsm_wmi.h"

// Gives WMI the layout of the driver's data blocks and methods as one raw string, so quotes and
// the doubled backslash in Locale reach the MOF compiler unchanged. Embedded classes come before
// their users: BUILD_VERSION feeds ZANTOR_VERSIONINFO, and KALDO_SCSI_ADDR and ZANTOR_PERFINFO
// feed ZANTOR_PATHINFO, which fills the Paths array of ZANTOR_LUNINFO. WmiDataId fixes the order
// of items in a block, so it must match the driver's structures. A WmiSizeIs count precedes its
// variable array, which stands last. Each quoted LENGTH is MaxLen plus a terminator and SIZE is
// its bytes: 64 gives 65 and 130.
const char DsmMofText[] = R"MOF(
[WMI, Abstract]
class WMIEvent : __ExtrinsicEvent
{
};

[WMI, guid("{9313A070-A286-43fb-A307-A441FDB79B91}")]
class KALDO_SCSI_ADDR
{
    [WmiDataId(1), read, CIMTYPE("uint8")] uint8 PortNumber;
    [WmiDataId(2), read, CIMTYPE("uint8")] uint8 ScsiPathId;
    [WmiDataId(3), read, CIMTYPE("uint8")] uint8 TargetId;
    [WmiDataId(4), read, CIMTYPE("uint8")] uint8 Lun;
};

[WMI, guid("4DD0948B-6E78-4001-9DA8-AC9C787D6CBE")]
class BUILD_VERSION
{
    [WmiDataId(1), read, Description("Major Version"), CIMTYPE("uint32")] uint32 MajorVersion;
    [WmiDataId(2), read, Description("Minor Version"), CIMTYPE("uint32")] uint32 MinorVersion;
    [WmiDataId(3), read, Description("Product Build"), CIMTYPE("uint32")] uint32 ProductBuild;
    [WmiDataId(4), read, Description("Build Revision"), CIMTYPE("uint32")] uint32 BuildVersion;
};

[WMI, guid("{F49BE9BF-AE72-4436-84D8-62CFFFD61338}")]
class ZANTOR_VERSIONINFO
{
    [WmiDataId(1), read, Description("Zantor Version"), CIMTYPE("object:BUILD_VERSION")] BUILD_VERSION ZantorVersion;
    [WmiDataId(2), read, Description("MPIO Version"), CIMTYPE("object:BUILD_VERSION")] BUILD_VERSION MPIOVersion;
};

[WMI, guid("{085B604D-567D-4517-B61A-285D5685D7E4}")]
class ZANTOR_PERFINFO
{
    [WmiDataId(1), read, Description("Number of Read Requests."), CIMTYPE("uint32")] uint32 NumberReads;
    [WmiDataId(2), read, Description("Number of Write Requests."), CIMTYPE("uint32")] uint32 NumberWrites;
    [WmiDataId(3), read, Description("Total Bytes Read."), CIMTYPE("uint32")] uint32 BytesRead;
    [WmiDataId(4), read, Description("Total Bytes Written."), CIMTYPE("uint32")] uint32 BytesWritten;
    [WmiDataId(5), read, Description("Total number of errors."), CIMTYPE("uint32")] uint32 Errors;
    [WmiDataId(6), read, Description("Total number of failovers."), CIMTYPE("uint32")] uint32 FailOvers;
    [WmiDataId(7), read, Description("The current queue depth of the ITL nexus."), CIMTYPE("uint32")] uint32 QueueDepth;
};

[WMI, guid("{1EF78B3B-4866-4d26-89E8-048907F70B88}")]
class ZANTOR_PATHINFO
{
    [WmiDataId(1), read, Description("The unique identifier of the I_T_L Nexus."), CIMTYPE("uint32")] uint32 DsmId;
    [WmiDataId(2), read, DisplayInHex, Description("The unique ID of the I_T nexus assigned to this I_T_L nexus."), CIMTYPE("uint32")] uint32 PathId;
    [WmiDataId(3), read, Description("Performance statistics"), CIMTYPE("object:ZANTOR_PERFINFO")] ZANTOR_PERFINFO PerformanceData;
    [WmiDataId(4), read, Description("Host SCSI Address"), CIMTYPE("object:KALDO_SCSI_ADDR")] KALDO_SCSI_ADDR ScsiAddress;
    [WmiDataId(5), read,
     ValueMap{"1", "2", "3", "4", "5", "6", "7", "8", "9"},
     Values{"Active", "Passive", "Failed", "Pending Remove", "Removed", "Disabled", "Pending Active", "Pending Passive", "Failed Verify"},
     DefineValues{"DEV_ACTIVE", "DEV_PASSIVE", "DEV_FAILED", "DEV_PENDING_REMOVE", "DEV_REMOVED", "DEV_DISABLED", "DEV_PENDING_ACTIVE", "DEV_PENDING_PASSIVE", "DEV_DEGRADED"},
     Description("Path State"), CIMTYPE("uint8")] uint8 PathState;
    [WmiDataId(6), read, ValueMap{"1", "2"}, Values{"FCP", "iSCSI"}, DefineValues{"PROT_FCP", "PROT_ISCSI"},
     Description("Transport Protocol"), CIMTYPE("uint8")] uint8 Protocol;
    [WmiDataId(7), read, Description("Set to true if the I_T Nexus represents a proxy path."), CIMTYPE("boolean")] boolean Proxy;
    [WmiDataId(8), read, Description("Set to true if the user requested this ITL to be active."), CIMTYPE("boolean")] boolean PrimaryPath;
    [WmiDataId(9), read, Description("Set to true if the ITL is a SCSI reservation holder."), CIMTYPE("boolean")] boolean ReservationHolder;
    [WmiDataId(10), read, Description("The path weight for this ITL."), CIMTYPE("uint32")] uint32 PathWeight;
    [WmiDataId(11), read, MAX(8), Description("Target FCP Node Name"), CIMTYPE("uint8")] uint8 TargetFcpNodename[8];
    [WmiDataId(12), read, MAX(8), Description("Target FCP Port Name"), CIMTYPE("uint8")] uint8 TargetFcpPortname[8];
    [WmiDataId(13), read, Description("Target Portal Group ID"), CIMTYPE("uint32")] uint32 TargetPortalGroupId;
    [WmiDataId(14), read, Description("Target TCP Port Number"), CIMTYPE("uint32")] uint32 TargetTCPPortNumber;
    [WmiDataId(15), read, Description("Target IPv4 Address"), CIMTYPE("uint32")] uint32 TargetIPv4Address;
    [WmiDataId(16), read, MAX(16), Description("Target IPv6 Address"), CIMTYPE("uint8")] uint8 TargetIPv6Address[16];
    [WmiDataId(17), read, MaxLen(8), Description("Target Adapter Name"),
     cpp_quote("#define MAX_TARGET_ADAPTER_NAME_LENGTH 9"), cpp_quote("#define MAX_TARGET_ADAPTER_NAME_SIZE 18"),
     CIMTYPE("string")] string TargetAdapterName;
    [WmiDataId(18), read, MaxLen(128), Description("Target iSCSI Node Name"),
     cpp_quote("#define MAX_TARGET_SCSI_NODE_NAME_LENGTH 129"), cpp_quote("#define MAX_TARGET_SCSI_NODE_NAME_SIZE 258"),
     CIMTYPE("string")] string TargetiSCSINodeName;
    [WmiDataId(19), read, MaxLen(8), Description("Target iSCSI Adapter Name"),
     cpp_quote("#define MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH 9"), cpp_quote("#define MAX_TARGET_ISCSI_ADAPTER_NAME_SIZE 18"),
     CIMTYPE("string")] string TargetiSCSIAdapterName;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Zantor Path Information."), Locale("MS\\0x409"),
 guid("{923A9AA0-09AD-4d50-932E-FA5A00123504}")]
class ZANTOR_LUNINFO
{
    [key, read] string InstanceName;
    [read] boolean Active;

    [WmiDataId(1), read, MaxLen(64), Description("The name of the filer."),
     cpp_quote("#define MAX_FILER_NAME_LENGTH 65"), cpp_quote("#define MAX_FILER_NAME_SIZE 130"),
     CIMTYPE("string")] string FilerName;
    [WmiDataId(2), read, MaxLen(64), Description("The name of the partner filer."),
     cpp_quote("#define MAX_PARTNER_NAME_LENGTH 65"), cpp_quote("#define MAX_PARTNER_NAME_SIZE 130"),
     CIMTYPE("string")] string PartnerName;
    [WmiDataId(3), read, MaxLen(64), Description("The Data Kaldo Version."),
     cpp_quote("#define MAX_KALDO_VERSION_LENGTH 65"), cpp_quote("#define MAX_KALDO_VERSION_SIZE 130"),
     CIMTYPE("string")] string KaldoVersionString;
    [WmiDataId(4), read, MaxLen(256), Description("The name of the file on the filer representing the LUN."),
     cpp_quote("#define MAX_LUN_PATH_LENGTH 257"), cpp_quote("#define MAX_LUN_PATH_SIZE 514"),
     CIMTYPE("string")] string LunPath;
    [WmiDataId(5), read, MaxLen(64), Description("Serial Number"),
     cpp_quote("#define MAX_SERIAL_NUMBER_LENGTH 65"), cpp_quote("#define MAX_SERIAL_NUMBER_SIZE 130"),
     CIMTYPE("string")] string SerialNumber;
    [WmiDataId(6), read, Description("The size of the LUN in bytes."), CIMTYPE("uint64")] uint64 LunSize;
    [WmiDataId(7), read, Description("Lun State"), CIMTYPE("uint32")] uint32 LunState;
    [WmiDataId(8), read, ValueMap{"0", "1", "2", "6", "7", "255"},
     DefineValues{"Mixed", "StandBy", "Partner", "DualFabric", "SingleImage", "Unknown"},
     Description("The cluster fail-over configuration."), CIMTYPE("uint8")] uint8 CFMode;
    [WmiDataId(9), read, ValueMap{"1", "2", "3", "4", "5", "6", "8"},
     Values{"Fail Over Only", "Round Robin", "Round Robin with Subset", "Dynamic Least Queue Depth", "Weighted Paths", "Least Blocks", "DSM Auto Assigned"},
     Description("The Zantor load balance policy in effect."), CIMTYPE("uint8")] uint8 ZantorLoadBalancePolicy;
    [WmiDataId(10), read, Description("The Kaldo release of the filer."), CIMTYPE("uint32")] uint32 KaldoVersion;
    [WmiDataId(11), read, MAX(8), Description("Persistent reservation key."), CIMTYPE("uint8")] uint8 ReservationKey[8];
    [WmiDataId(12), read, Description("Set to true if the LUN is reserved by one of the Lunpaths representing this LUN"), CIMTYPE("boolean")] boolean Reserved;
    [WmiDataId(13), read, Description("The number of PDOs representing the pseudo LUN."), CIMTYPE("uint32")] uint32 NumberOfPaths;
    [WmiDataId(14), read, WmiSizeIs("NumberOfPaths"), Description("The array of paths representing the pseudo LUN."),
     CIMTYPE("object:ZANTOR_PATHINFO")] ZANTOR_PATHINFO Paths[];

    [WmiMethodId(1), Implemented, Description("Enable an I_T_L nexus.")]
    void SetEnabled([in, ID(0), Description("The ITL DsmId."), CIMTYPE("uint32")] uint32 DsmID,
                    [out, ID(1), retval, Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(2), Implemented, Description("Disables an I_T_L nexus.")]
    void SetDisabled([in, ID(0), Description("The ITL DsmId."), CIMTYPE("uint32")] uint32 DsmID,
                     [out, ID(1), retval, Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(3), Implemented, Description("Makes the I_T_L nexus active or passive.")]
    void SetActive([in, ID(0), Description("The ITL DsmId."), CIMTYPE("uint32")] uint32 DsmID,
                   [out, ID(1), retval, Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(4), Implemented, Description("Makes the I_T_L nexus active or passive.")]
    void SetPassive([in, ID(0), Description("The ITL DsmId."), CIMTYPE("uint32")] uint32 DsmID,
                    [out, ID(1), retval, Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(5), Implemented, Description("Throttle IO.")]
    void ThrottleIO([in, ID(0), Description("The ITL DsmId"), CIMTYPE("uint32")] uint32 DsmID,
                    [out, ID(1), Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(6), Implemented, Description("Resume IO.")]
    void ResumeIO([in, ID(0), Description("The ITL DsmId"), CIMTYPE("uint32")] uint32 DsmID,
                  [out, ID(1), Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
    [WmiMethodId(7), Implemented, Description("Clears performance counters.")]
    void ClearCounters();
    [WmiMethodId(8), Implemented, Description("Sets Zantor specific load balance policies."),
     cpp_quote("// ZantorSetLoadBalancePolicy instructs Zantor what Load Balance policy to use.")]
    void ZantorSetLoadBalancePolicy();
    [WmiMethodId(9), Implemented, Description("Set the Weight of an I_T_L.")]
    void SetWeight([in, ID(0), Description("The ITL DsmId."), CIMTYPE("uint32")] uint32 DsmID,
                   [in, ID(1), Description("The path weight."), CIMTYPE("uint32")] uint32 Weight,
                   [out, ID(2), retval, Description("Return Code"), CIMTYPE("uint32")] uint32 ReturnCode);
};

[WMI, guid("{2578754A-3F99-450d-B267-22EE51F4E0CC}")]
class ZANTOR_I_T_NEXUS_INFO
{
    [WmiDataId(1), read, Description("Path Id"), CIMTYPE("uint32")] uint32 PathId;
    [WmiDataId(2), read, ValueMap{"1", "2", "3", "4"}, Values{"Created", "Normal", "Failed", "Removed"},
     DefineValues{"NEXUS_STATE_CREATED", "NEXUS_STATE_NORMAL", "NEXUS_STATE_FAILED", "NEXUS_STATE_REMOVED"},
     Description("I_T_Nexus State"), CIMTYPE("uint32")] uint32 State;
    [WmiDataId(3), read, Description("Number of DsmIds in this I_T_Nexus"), CIMTYPE("uint32")] uint32 NumberOfDsmIds;
    [WmiDataId(4), read, WmiSizeIs("NumberOfDsmIds"), Description("DsmIDs that are a member of this I_T_Nexus."),
     CIMTYPE("uint32")] uint32 DsmIds[];
};

[Dynamic, Provider("WmiProv"), WMI, Description("Zantor Configuration Information."), Locale("MS\\0x409"),
 guid("{87470C36-061D-47dc-B42D-604A75DEBF7D}")]
class ZANTOR
{
    [key, read] string InstanceName;
    [read] boolean Active;

    [WmiDataId(1), read, write, ValueMap{"1", "2", "3", "4", "5", "6", "8"},
     Values{"Fail Over Only", "Round Robin", "Round Robin with Subset", "Dynamic Least Queue Depth", "Weighted Paths", "Least Blocks", "DSM Auto Assigned"},
     DefineValues{"DSM_LB_FAIL_OVER_ONLY", "DSM_LB_ROUND_ROBIN", "DSM_LB_ROUND_ROBIN_SUBSET", "DSM_LB_DYN_LEAST_QUEUE_DEPTH", "DSM_LB_LEAST_WEIGHT_PATH", "DSM_LB_LEAST_BLOCKS", "DSM_LB_STATIC"},
     Description("The default load balance policy of Zantor"), CIMTYPE("uint32")] uint32 DefaultLoadBalancePolicy;
    [WmiDataId(2), read, write, Description("The number of times to retry a SCSI inquiry command."), CIMTYPE("uint32")] uint32 InquiryRetryCount;
    [WmiDataId(3), read, write, Description("The timeout in seconds to wait for an inquiry command."), CIMTYPE("uint32")] uint32 InquiryTimeout;
    [WmiDataId(4), read, write, Description("The timeout in seconds to wait for a persistent reservation command."), CIMTYPE("uint32")] uint32 ReservationTimeout;
    [WmiDataId(5), read, write, Description("The time to wait before attempting a retry for reservations"), CIMTYPE("uint32")] uint32 ReservationRetryInterval;
    [WmiDataId(6), read, write, MAX(8), Description("Persistent reservation key."), CIMTYPE("uint8")] uint8 ReservationKey[8];
    [WmiDataId(7), read, write, Description("The number of times to retry path verification."), CIMTYPE("uint32")] uint32 PathVerificationRetryCount;
    [WmiDataId(8), read, write, Description("The timeout in seconds to wait for path verification to succeed."), CIMTYPE("uint32")] uint32 PathVerificationTimeout;
    [WmiDataId(9), read, write, Description("The event log detail level."), CIMTYPE("uint32")] uint32 EventLogLevel;
    [WmiDataId(10), read, write, Description("Reserved for future use."), CIMTYPE("uint32")] uint32 Reserved;
    [WmiDataId(11), read, write, Description("The time interval in seconds before the rebalancing of active passive load balancing policies."), CIMTYPE("uint32")] uint32 RebalanceGuardTime;
};
)MOF";
