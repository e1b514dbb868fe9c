// The verbs of the three command words, each a handler of the argument
// vector that begins at the verb (argv[0] is the verb; words counts it).
#pragma once

#include "brask.h"

namespace brask {

struct Commands {
    using Handler = int (*)(Brask& b, int words, const WCHAR* const* argv);

    // dsm
    static int DsmList(Brask& b, int words, const WCHAR* const* argv);
    static int DsmVersion(Brask& b, int words, const WCHAR* const* argv);
    static int DsmSetDefaultLbp(Brask& b, int words, const WCHAR* const* argv);
    static int DsmGetDefaultLbp(Brask& b, int words, const WCHAR* const* argv);
    // lun
    static int LunList(Brask& b, int words, const WCHAR* const* argv);
    static int LunAttributes(Brask& b, int words, const WCHAR* const* argv);
    static int LunSetLbp(Brask& b, int words, const WCHAR* const* argv);
    static int LunGetLbp(Brask& b, int words, const WCHAR* const* argv);
    static int LunGetPrKey(Brask& b, int words, const WCHAR* const* argv);
    // path
    static int PathEnable(Brask& b, int words, const WCHAR* const* argv);
    static int PathActive(Brask& b, int words, const WCHAR* const* argv);
    static int PathPassive(Brask& b, int words, const WCHAR* const* argv);
    static int PathDisable(Brask& b, int words, const WCHAR* const* argv);
    static int PathWeight(Brask& b, int words, const WCHAR* const* argv);
    static int PathList(Brask& b, int words, const WCHAR* const* argv);

    // Shared pieces.
    static Output& Out(Brask& b) { return b.out_; }
    static int Init(Brask& b) { return b.InitComAndLibrary(); }
    static ULONG MpioLunCount(const Brask& b) { return b.mpioLunCount_; }
    static int Usage(Brask& b, const WCHAR* usage);
    static void PrintSupportedPolicies(Brask& b, const _LBP_DESCRIPTOR_LIST& list);
    // Copies an -s or -d argument into a buffer of kTextChars; false when it
    // does not fit.
    static bool CopyText(WCHAR* buffer, const WCHAR* text);
    static int DriveLetterToSerial(Brask& b, const WCHAR* drive, WCHAR* serial) {
        return b.DriveLetterToSerial(drive, serial);
    }
    static int ListPathInfo(Brask& b, const WCHAR* serial, bool verbose, const WCHAR* heading) {
        return b.ListPathInfo(serial, verbose, heading);
    }
    static void PrintLunPaths(Brask& b, const ZANTOR_DISKINFO& disk, bool verbose) { b.PrintLunPaths(disk, verbose); }
    static void BuildFcpMapping(Brask& b) { b.BuildFcpMapping(); }
    static void ClearFcpMapping(Brask& b) { b.ClearFcpMapping(); }
    static void BuildVolumeMap(Brask& b) { b.BuildVolumeMapIfSupported(); }
    static void ClearVolumeMap(Brask& b) { b.ClearVolumeMapIfSupported(); }
    static const hostlookup::VolumeMap& VolumeMap(const Brask& b) { return b.volumeMap_; }
    static bool IsVersion(const Brask& b, ULONG major, ULONG minor) { return b.IsVersion(major, minor); }
};

// Verbose path tables: the initiator name (256 characters) becomes the
// name of the iSCSI adapter one of whose portals has the initiator address
// (cut before a '%' scope for an IPv6 path), shortened to its first 19 and
// last 6 characters when longer than 26, with "-<portal index>".
void MatchIscsiAdapterName(const WCHAR* address, WCHAR* name, const IscsiHbaList& adapters,
                           const ZANTOR_PATHINFO& path);

// The usage lines.
inline constexpr const WCHAR* kUsageBrask = u"brask < dsm | lun | path > ";
inline constexpr const WCHAR* kUsageDsm = u"brask dsm [ list | version | setdefaultlbp | getdefaultlbp ]";
inline constexpr const WCHAR* kUsageSetDefaultLbp = u"brask dsm setdefaultlbp -l < FO | AA | RR | RS | WP | LQD> ";
inline constexpr const WCHAR* kUsageGetDefaultLbp = u"brask dsm getdefaultlbp";
inline constexpr const WCHAR* kUsageLun = u"brask lun [ list | attributes | setlbp | getlbp | getprkey ]";
inline constexpr const WCHAR* kUsageSetLbp =
    u"brask lun setlbp -l < FO | AA | RR | RS | WP | LQD> [-s serialNumber | - d DriveLetter]";
inline constexpr const WCHAR* kUsageGetLbp = u"brask lun getlbp  [-s serialNumber | - d DriveLetter]";
inline constexpr const WCHAR* kUsageGetPrKey = u"brask lun getprkey [-s serialNumber | -d DriveLetter]";
inline constexpr const WCHAR* kUsagePath = u"brask path [ enable | disable | active | passive | weight | list]";
inline constexpr const WCHAR* kUsageEnable = u"brask path enable [ -p DsmId ] ";
inline constexpr const WCHAR* kUsageActive = u"brask path active [ -p DsmId ]";
inline constexpr const WCHAR* kUsagePassive = u"brask path passive [ -p DsmId ]";
inline constexpr const WCHAR* kUsageDisable = u"brask path disable [-p DsmId ]";
inline constexpr const WCHAR* kUsageWeight = u"brask path weight [-p DsmId] [-w Weight]";
inline constexpr const WCHAR* kUsageList = u"brask path list <-s SerialNumber | -d DriveLetter> <-v>";

}  // namespace brask
