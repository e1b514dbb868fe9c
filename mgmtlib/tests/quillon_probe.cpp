// A program of a lab host that loads libquillon and calls its exports, as
// the management programs do: one COM thread, the process's COM security,
// DSMInitialize, the commands given, DSMUninitialize. Each command prints
// what the library answered; the exit code is 0 when every call gave 0,
// 1 when one did not, 3 when COM's counts were not back to zero.
//
//   quillon_probe report                      every query of the library
//   quillon_probe policy SERIAL CODE          ZantorSetDiskPolicy
//   quillon_probe active|passive|enable|disable DSMID
//   quillon_probe weight DSMID WEIGHT
//   quillon_probe default CODE                ZantorSetDefaultLBP
//   quillon_probe wmikey HEX16 | regkey HEX16 ZantorSetPRKey | Reg_Set_PR
//   quillon_probe timer NAME VALUE            DSMSet<NAME>
//   quillon_probe repair                      DSMRepairWMI
// Several commands may follow one another.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/objbase.h"
#include "quillon/quillon.h"

namespace {

// Counts the non-zero codes that pass through Result. Main reads it only at the end, so one failed
// call does not stop those after it.
int g_failures = 0;

// Stops at n characters or at the first null, whichever comes first, so a fixed-size array that is
// full and has no terminator is not read past its end. Each UTF-16 unit outside ASCII becomes one
// question mark.
std::string Narrow(const WCHAR* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && s[i]; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// ConvertError is asked for a text only when the code is not 0. The casts here and further down
// make the arguments fit %lu whatever type ULONG is.
void Result(const char* what, ULONG code) {
    std::printf("%s: %lu %s\n", what, static_cast<unsigned long>(code), code ? ConvertError(code) : "ok");
    if (code) ++g_failures;
}

// Turns each byte into one UTF-16 unit without decoding UTF-8, so the result is exact for ASCII
// serials only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Needs exactly 16 characters and reads them in pairs from the left: DEADBEEF01020304 gives key[0]
// = 0xDE and key[7] = 0x04. On failure key may be partly filled, so the caller must not use it.
bool Hex8(const char* text, UCHAR* key) {
    if (std::strlen(text) != 16) return false;
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        if (std::sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        key[i] = static_cast<UCHAR>(v);
    }
    return true;
}

// Calls the queries one after another and goes on after a failure. The LUN count comes early
// because three of the buffers below are sized from it. Outputs start at zero or null, so the
// printing and freeing that follow a failed call find nothing to do.
void Report() {
    BOOLEAN b = 0;
    Result("DSMIsMPIOPresent", DSMIsMPIOPresent(&b));
    std::printf("  present %d\n", b);
    // The two loaded questions return the answer itself and not an error code, so they bypass
    // Result: a 0 here means no, not success.
    std::printf("DSMIsLoaded: %d\n", DSMIsLoaded());
    std::printf("ZantorIsLoaded: %d\n", ZantorIsLoaded());
    Result("ZantorIsInstalled", ZantorIsInstalled(&b));
    std::printf("  installed %d\n", b);
    ULONG luns = 0;
    Result("DSMGetNumberMpioLUNs", DSMGetNumberMpioLUNs(&luns));
    std::printf("  luns %lu\n", static_cast<unsigned long>(luns));

    // ZantorGetAllLunsEx is given no size, so the room must be large enough beforehand: the header
    // up to Disks plus one entry more than the count, three for two LUNs. The vector is
    // zero-filled, so NumberDisks reads 0 if the call writes nothing.
    std::vector<uint8_t> zroom(offsetof(_ZANTOR_DISKS, Disks) + (luns + 1) * sizeof(ZANTOR_LUNINFO));
    auto* zdisks = reinterpret_cast<PZANTOR_DISKS>(zroom.data());
    Result("ZantorGetAllLunsEx", ZantorGetAllLunsEx(zdisks));
    // The second condition keeps the index within the luns + 1 entries allocated above, whatever
    // NumberDisks says.
    for (ULONG i = 0; i < zdisks->NumberDisks && i <= luns; ++i) {
        const std::u16string serial(zdisks->Disks[i].SerialNumber);
        PZANTOR_DISKINFO d = nullptr;
        Result("  DSMGetDiskInfoKaldo", DSMGetDiskInfoKaldo(serial.c_str(), &d));
        // Without the disk's information the remaining queries for this serial are skipped. The
        // failure has already been counted.
        if (!d) continue;
        std::printf("  lun %s policy %d paths %lu size %llu\n", Narrow(d->LunInfo.SerialNumber, 65).c_str(),
                    d->LunInfo.ZantorLoadBalancePolicy, static_cast<unsigned long>(d->NumberPaths),
                    static_cast<unsigned long long>(d->LunInfo.LunSize));
        for (ULONG p = 0; p < d->NumberPaths; ++p)
            std::printf("    path %08X state %d weight %lu port %d\n", d->Paths[p].DsmId, d->Paths[p].PathState,
                        static_cast<unsigned long>(d->Paths[p].PathWeight), d->Paths[p].ScsiAddress.PortNumber);
        // The block belongs to the caller and goes back to COM's allocator once its last field is
        // printed. CoTaskMemFree ignores null, so the frees below need no test of the call's
        // result.
        CoTaskMemFree(d);
        PZANTOR_DISKINFO raw = nullptr;
        Result("  CallGetDiskInfoKaldo", CallGetDiskInfoKaldo(serial.c_str(), &raw));
        CoTaskMemFree(raw);
        LONG n = 0;
        Result("  DSMGetNoPaths", DSMGetNoPaths(serial.c_str(), &n));
        PPDO_SCSI_ADDRESS a = nullptr;
        Result("  get_scsi_addresses", get_scsi_addresses(serial.c_str(), &a));
        if (a) std::printf("    addresses %lu\n", static_cast<unsigned long>(a->NumberAddresses));
        CoTaskMemFree(a);
        WCHAR quoted[260] = {};
        PMPIO_GET_DESCRIPTOR desc = nullptr;
        _DSM_LOAD_BALANCE_TYPE lbp{};
        Result("  Kaldo_GetInstance_for_Serial", Kaldo_GetInstance_for_Serial(serial.c_str(), quoted, &desc, &lbp, nullptr));
        CoTaskMemFree(desc);
        // Zeroed, so that after a failed call the loop prints no policy and LBPDescFree has
        // nothing to free.
        _LBP_DESCRIPTOR_LIST list{};
        Result("  ZantorGetDiskPolicies", ZantorGetDiskPolicies(serial.c_str(), &list));
        std::printf("    supported");
        for (ULONG k = 0; k < list.ulNumberDescriptors; ++k) std::printf(" %lu", static_cast<unsigned long>(*list.LBPDescriptors[k]));
        std::printf("\n");
        LBPDescFree(&list);
        UCHAR key[8] = {};
        // Only the code is printed; the key's bytes stay out of the output.
        Result("  ZantorGetPRKey", ZantorGetPRKey(key, serial.c_str()));
    }
    WmiObjectList objects;
    LONG count = 0;
    Result("ZantorGetAllDiskInfoEx", ZantorGetAllDiskInfoEx(objects, count));
    std::printf("  objects %ld\n", static_cast<long>(count));
    // The first object is parsed while the list still holds its reference, so this must come
    // before the Release loop below.
    if (!objects.empty()) {
        PZANTOR_DISKINFO d = nullptr;
        Result("  ParseDiskInfoKaldo", ParseDiskInfoKaldo(objects.front(), &d));
        CoTaskMemFree(d);
    }
    // The caller owns one reference to each object. One left unreleased would show in the leak
    // report that main reads at the end.
    for (auto* o : objects) o->Release();
    LONG last = 0;
    // The DSM ID is fixed, so a host without the path 02000000 gets a non-zero code here, which
    // counts towards exit code 1.
    Result("IsLastAvlblPath", IsLastAvlblPath(0x02000000, &last));
    std::printf("  last %ld\n", static_cast<long>(last));
    LONG def = 0;
    Result("ZantorGetDefaultLBP", ZantorGetDefaultLBP(&def));
    std::printf("  default %ld\n", static_cast<long>(def));
    UCHAR key[8] = {};
    Result("Reg_Get_PR", Reg_Get_PR(key));
    std::printf("  (key not shown)\n");

    // Sized like the room for the ZANTOR disks, with one entry to spare, but with the elements of
    // the DSM list.
    std::vector<uint8_t> droom(offsetof(_DSM_DISKS, Disks) + (luns + 1) * sizeof(_DSM_DISKINFO));
    auto* ddisks = reinterpret_cast<PDSM_DISKS>(droom.data());
    Result("DSMGetAllLunsEx", DSMGetAllLunsEx(ddisks));
    for (ULONG i = 0; i < ddisks->NumberDrives; ++i)
        std::printf("  disk %s dsm \"%s\" paths %lu\n", Narrow(ddisks->Disks[i].SerialNumber, 128).c_str(),
                    Narrow(ddisks->Disks[i].DsmName, 64).c_str(), static_cast<unsigned long>(ddisks->Disks[i].NumberPaths));
    PMPIO_CONTROLLER_CONFIGURATION c = nullptr;
    Result("DSMGetControllerConfig", DSMGetControllerConfig(&c));
    if (c) std::printf("  controllers %lu\n", static_cast<unsigned long>(c->NumberControllers));
    CoTaskMemFree(c);
    // Here the array holds pointers, so the room is the whole structure plus luns + 1 pointers.
    std::vector<uint8_t> lroom(sizeof(_MPIO_DESCRIPTOR_LIST) + (luns + 1) * sizeof(void*));
    auto* dl = reinterpret_cast<PMPIO_DESCRIPTOR_LIST>(lroom.data());
    Result("DSMGetMpioDescr", DSMGetMpioDescr(dl));
    std::printf("  descriptors %lu\n", static_cast<unsigned long>(dl->NumberDescriptors));
    // Each descriptor is a separate COM allocation and is freed singly. The list itself lies in
    // the vector.
    for (ULONG i = 0; i < dl->NumberDescriptors; ++i) CoTaskMemFree(dl->Descriptors[i]);
    UCHAR enabled = 0;
    ULONG period = 0, remove = 0, retries = 0, interval = 0;
    Result("DSMGetPathVerifyEnabled", DSMGetPathVerifyEnabled(&enabled));
    Result("DSMGetPathVerificationPeriod", DSMGetPathVerificationPeriod(&period));
    Result("DSMGetPDORemovePeriod", DSMGetPDORemovePeriod(&remove));
    Result("DSMGetRetryCount", DSMGetRetryCount(&retries));
    Result("DSMGetRetryInterval", DSMGetRetryInterval(&interval));
    std::printf("  timers %d %lu %lu %lu %lu\n", enabled, static_cast<unsigned long>(period),
                static_cast<unsigned long>(remove), static_cast<unsigned long>(retries),
                static_cast<unsigned long>(interval));

    WmiDiskDriveMap drives, media;
    LONG nd = 0, nm = 0;
    Result("ZantorGetAllWin32_DiskDrive", ZantorGetAllWin32_DiskDrive(&drives, nd));
    Result("ZantorGetAllWin32_PhysicalMedia", ZantorGetAllWin32_PhysicalMedia(&media, nm));
    std::printf("  drives %ld media %ld\n", static_cast<long>(nd), static_cast<long>(nm));
    // The maps own only their nodes. The values are COM allocations, so they must be freed before
    // the maps go out of scope.
    for (auto& [k, v] : drives) CoTaskMemFree(v);
    for (auto& [k, v] : media) CoTaskMemFree(v);
    IscsiHbaList* hbas = nullptr;
    Result("ZantorGetiSCSIAdapterIndexMap", ZantorGetiSCSIAdapterIndexMap(hbas));
    if (hbas) {
        // Ownership has three levels, released from the inside out: the Portals array while h can
        // still be read, then h, and last the list, which comes from new and so needs delete and
        // not CoTaskMemFree.
        for (auto* h : *hbas) {
            std::printf("  adapter %s portals %lu\n", Narrow(h->AdapterName, 1024).c_str(),
                        static_cast<unsigned long>(h->PortalInfoCount));
            for (ULONG i = 0; i < h->PortalInfoCount; ++i)
                std::printf("    portal %s:%lu\n", Narrow(h->Portals[i].Address, 1024).c_str(),
                            static_cast<unsigned long>(h->Portals[i].Port));
            CoTaskMemFree(h->Portals);
            CoTaskMemFree(h);
        }
        delete hbas;
    }
    VARIANT name, a, b2, cc;
    // VariantClear at the end reads the type field, so each VARIANT is initialised first, the
    // outputs too in case the call fails before setting them.
    VariantInit(&name);
    VariantInit(&a);
    VariantInit(&b2);
    VariantInit(&cc);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"ROOT\\ISCSIPRT\\0000_0");
    Result("ZantorGetMsPortalInfoClass", ZantorGetMsPortalInfoClass(&name, &a, &b2, &cc));
    // Also frees the string from SysAllocString, because vt says VT_BSTR.
    VariantClear(&name);
    VariantClear(&a);
    VariantClear(&b2);
    VariantClear(&cc);
    _DRIVER_VERSION v[DSM_VERSION_ENTRIES] = {};
    Result("DSMGetVersion", DSMGetVersion(v));
    // Indexed together with v, so a change to DSM_VERSION_ENTRIES needs a matching change to these
    // names.
    const char* names[] = {"program", "zantor.sys", "mpio.sys", "Microsoft DSM"};
    for (int i = 0; i < DSM_VERSION_ENTRIES; ++i)
        std::printf("  %s %lu.%lu.%lu.%lu %s\n", names[i], static_cast<unsigned long>(v[i].Major),
                    static_cast<unsigned long>(v[i].Minor), static_cast<unsigned long>(v[i].ProductBuild),
                    static_cast<unsigned long>(v[i].BuildVersion), v[i].BuildDate);
    ReportError(u"quillon_probe report", 45);
}

// Each branch moves i over its own operands, and the loop then steps over the command word. With
// weight 02000000 5 report, i goes from 0 to 2 and then to 3, where report stands. A usage error
// returns 2 at once, and the commands before it have already taken effect.
int Run(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& c = args[i];
        // An operand past the end reads as an empty string, which the number conversions below
        // turn into 0 and Hex8 refuses.
        auto arg = [&](size_t k) -> std::string { return i + k < args.size() ? args[i + k] : std::string(); };
        // Base 16, with or without a leading 0x. The 64-bit result keeps the high half, which the
        // library compares as well.
        auto id = [&](size_t k) { return static_cast<ULONGLONG>(std::strtoull(arg(k).c_str(), nullptr, 16)); };
        if (c == "report") {
            Report();
        } else if (c == "policy") {
            _DSM_LOAD_BALANCE_TYPE p{static_cast<ULONG>(std::atoi(arg(2).c_str()))};
            // The temporary string lives until the end of the full expression, so the pointer
            // stays valid during the call.
            Result("ZantorSetDiskPolicy", ZantorSetDiskPolicy(Wide(arg(1)).c_str(), &p));
            i += 2;
        } else if (c == "active" || c == "passive" || c == "enable" || c == "disable") {
            // Only the chosen call is evaluated, so one command changes one path in one way.
            ULONG r = c == "active"    ? ZantorMakeActivePath(id(1))
                      : c == "passive" ? ZantorMakePassivePath(id(1))
                      : c == "enable"  ? ZantorEnablePath(id(1))
                                       : ZantorDisablePath(id(1));
            Result(c.c_str(), r);
            i += 1;
        } else if (c == "weight") {
            Result("ZantorSetPathWeight", ZantorSetPathWeight(id(1), static_cast<ULONG>(std::atoi(arg(2).c_str()))));
            i += 2;
        } else if (c == "default") {
            Result("ZantorSetDefaultLBP", ZantorSetDefaultLBP(std::atoi(arg(1).c_str())));
            i += 1;
        } else if (c == "wmikey" || c == "regkey") {
            UCHAR key[8];
            // A malformed key ends the run before either setter is called.
            if (!Hex8(arg(1).c_str(), key)) return 2;
            Result(c == "wmikey" ? "ZantorSetPRKey" : "Reg_Set_PR", c == "wmikey" ? ZantorSetPRKey(key) : Reg_Set_PR(key));
            i += 1;
        } else if (c == "timer") {
            const std::string name = arg(1);
            const ULONG value = static_cast<ULONG>(std::strtoul(arg(2).c_str(), nullptr, 10));
            // An unknown timer name becomes DSM_INVALID_PARAMETERS without a call into the
            // library. It goes through Result, so the run continues and ends with 1, while an
            // unknown command stops it with 2.
            ULONG r = name == "PathVerifyEnabled"        ? DSMSetPathVerifyEnabled(static_cast<UCHAR>(value))
                      : name == "PathVerificationPeriod" ? DSMSetPathVerificationPeriod(value)
                      : name == "PDORemovePeriod"        ? DSMSetPDORemovePeriod(value)
                      : name == "RetryCount"             ? DSMSetRetryCount(value)
                      : name == "RetryInterval"          ? DSMSetRetryInterval(value)
                                                         : ULONG{DSM_INVALID_PARAMETERS};
            Result(("DSMSet" + name).c_str(), r);
            i += 2;
        } else if (c == "repair") {
            Result("DSMRepairWMI", DSMRepairWMI());
        } else {
            std::fprintf(stderr, "unknown command %s\n", c.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

// When several things went wrong, the order of the returns decides: 4 if COM did not start, then 2
// for a usage error, then 3 for a leak, and only then 1 for failed calls.
int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 4;
    // Must come before DSMInitialize. COM accepts the process's security settings once, and sets
    // defaults of its own if other COM work needs them first.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
    // A failure here is counted but does not end the program, so the commands still show what the
    // library answers in that state.
    Result("DSMInitialize", DSMInitialize(0));
    const int usage = Run(std::vector<std::string>(argv + 1, argv + argc));
    Result("DSMUninitialize", DSMUninitialize());
    // Comes after DSMUninitialize, so that the library can release its interfaces while COM is
    // still running on this thread.
    CoUninitialize();
    // Flushed before anything more goes to stderr, so that the leak text follows the results when
    // both streams share one output.
    std::fflush(stdout);
    if (usage) return usage;
    // Read only after both shutdown calls, when every reference should be gone, so whatever is
    // still counted is a leak.
    if (!com::LeakReport().empty()) {
        std::fprintf(stderr, "%s\n", com::LeakReport().c_str());
        return 3;
    }
    return g_failures ? 1 : 0;
}
