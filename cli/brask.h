// Brask, the command-line tool: one run carries out one command ("dsm",
// "lun" or "path" with a verb and its options) on one thread, through the
// management library, and writes its tables to an Output.
//
// Everything a run keeps (the MPIO LUN count, the volume map, the Fibre
// Channel mapping, the HBA API binding, the iSCSI library) lives in one
// Brask object, so that tests can run the tool many times in one process.
#pragma once

#include <memory>
#include <string>

#include "frame.h"
#include "hostlookup/hba_wrapper.h"
#include "hostlookup/iscsi_lookup.h"
#include "hostlookup/volume_map.h"
#include "quillon/quillon.h"

namespace brask {

// The DSM name compared in MPIO's disk list, and the name the headings show.
inline constexpr const WCHAR* kDsmName = u"Data Kaldo DSM";
inline constexpr const WCHAR* kDsmHeading = u"Data Kaldo(R) DSM";

// The serial and drive-letter buffers, with their terminator.
inline constexpr size_t kTextChars = 100;

struct NameEntry {
    USHORT id;
    WCHAR name[64];
};

// The names a run prints: by policy code (1..8) and by path state.
extern const NameEntry PolicyNameTable[8];
extern const NameEntry PathStateNameTable[9];
const WCHAR* PolicyName(ULONG code);     // "UNKNOWN" outside the table
const WCHAR* PathStateName(ULONG state);  // "UNKNOWN" outside the table

// A policy word of -l ("fo", "rr", "rs", "lqd", "wp", "aa", any case): its
// code, or 0.
ULONG PolicyCode(std::u16string word);

// A DSM ID as -p gives it: hexadecimal, "0x" allowed, wholly a number of
// at most 16 digits.
bool ParseDsmId(const WCHAR* text, ULONGLONG* id);

class Brask {
public:
    explicit Brask(Output& out);
    ~Brask();
    Brask(const Brask&) = delete;
    Brask& operator=(const Brask&) = delete;

    // The whole run: instance limit, dispatch, the closing error line.
    // argv[0] is the program, argv[1] the command word.
    int Run(int argc, const WCHAR* const* argv);

    // Whether the run joined COM (a test balances it).
    bool ComJoined() const { return comJoined_; }

private:
    friend struct Commands;

    int InitComAndLibrary();
    bool IsVersion(ULONG major, ULONG minor) const;
    void BuildVolumeMapIfSupported();
    void ClearVolumeMapIfSupported();
    int DriveLetterToSerial(const WCHAR* drive, WCHAR* serial);
    void BuildFcpMapping();
    void ClearFcpMapping();
    int LookupFcpPath(ULONG bus, ULONG port, ULONG target, WCHAR* address, WCHAR* name);
    int GetIScsiPathInfo(ULONG port, ULONG bus, ULONG target, WCHAR* address, USHORT* socket, WCHAR* name);
    void PrintLunPaths(const ZANTOR_DISKINFO& disk, bool verbose);
    int ListPathInfo(const WCHAR* serial, bool verbose, const WCHAR* heading);

    Output& out_;
    ULONG mpioLunCount_ = 0;
    bool comJoined_ = false;
    hostlookup::VolumeMap volumeMap_;
    hostlookup::FCPMapping fcpMapping_;
    std::unique_ptr<hostlookup::HBAAPIWrapper> hba_;
    hostlookup::IscsiDiscovery iscsi_;
};

// One run of the tool, as main() makes it.
int wmain(int argc, const WCHAR* const* argv, Output& out);

}  // namespace brask
