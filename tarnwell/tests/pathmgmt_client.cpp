// A COM client of IPathMgmt, run as a program of a lab host: it activates
// CPathMgmt on a host (its own with "-", another by name) through the
// platform's marshalling and prints what each call gives.
//
//   pathmgmt_client SERVER disks
//   pathmgmt_client SERVER paths SERIAL
//   pathmgmt_client SERVER policy SERIAL CODE
//   pathmgmt_client SERVER activate|deactivate|enable|disable DSMID
//   pathmgmt_client SERVER prkey SERIAL        (asks with packet privacy)
//   pathmgmt_client SERVER version
//   pathmgmt_client SERVER hold                (prints "holding", keeps the object until its input ends)
//
// Exit status: 0 when every call gave S_OK, 2 for a bad command line,
// else 1 (the call's HRESULT is printed).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/objbase.h"
#include "nt/ntdef.h"
#include "tarnwell/pathmgmt.h"

namespace {

// A null pointer comes out as "-", while an empty string stays empty. Callers use c_str() on the
// temporary inside the printf call itself, since it dies at the end of that statement.
std::string Text(const WCHAR* s) { return s ? nt::Narrow(s) : "-"; }

// S_OK is the one success here: another success code such as S_FALSE is printed too and gives 1.
// The result doubles as the exit status, so Run can hand it straight back when it is not 0.
int Report(const char* what, HRESULT hr) {
    if (hr == S_OK) return 0;
    std::printf("%s: 0x%08X%s\n", what, static_cast<unsigned>(hr),
                hr == KMP_E_LUN_NOT_FOUND ? " (no LUN has that serial number)" : "");
    return 1;
}

// Needs at least one argument, which main ensures. It borrows p: main keeps the reference and
// releases it. A known verb with the wrong number of arguments matches no branch and ends as an
// unknown command.
int Run(IPathMgmt* p, const std::vector<std::string>& args) {
    const std::string& verb = args[0];
    if (verb == "disks" && args.size() == 1) {
        _VD_INFO_BUFFER b{};
        if (int r = Report("EnumVirtualDisks", p->EnumVirtualDisks(&b))) return r;
        std::printf("disks %u\n", b.ulNumEntries);
        for (ULONG i = 0; i < b.ulNumEntries; ++i) {
            const _VD_INFO& v = b.Buffer[i];
            std::printf("  %s filer %s path %s size %llu policy %u disk %d volume %s mounts \"%s\" policies",
                        Text(v.szDiskSerialNum).c_str(), Text(v.szFilerName).c_str(), Text(v.szFilerDiskPath).c_str(),
                        static_cast<unsigned long long>(v.uiDiskSize), v.LBPolicy, v.DiskID,
                        Text(v.szVolumeName).c_str(), Text(v.szHostMountPaths).c_str());
            for (ULONG k = 0; k < v.loadBalancePolicies.ulNumberDescriptors; ++k)
                std::printf(" %u", v.loadBalancePolicies.LBPDescriptors[k]);
            std::printf("\n");
        }
        // Each v refers into this buffer, so it is freed only once the last line is printed.
        tarnwell::FreeVirtualDisks(&b);
        return 0;
    }
    if (verb == "paths" && args.size() == 2) {
        const std::u16string serial = nt::Widen(args[1]);
        _VD_PATH_INFO_ARRAY a{};
        if (int r = Report("EnumeratePaths", p->EnumeratePaths(serial.c_str(), &a))) return r;
        std::printf("paths %u\n", a.size);
        for (ULONG i = 0; i < a.size; ++i) {
            const _VD_PATH_INFO& x = a.pArray[i];
            // The ID is printed as eight hex digits, the form the path verbs read back: 03000100
            // from this list can be given to "disable" as it is.
            std::printf("  %08X state %d weight %u %s", x.pathId, x.pathState, x.pathWeight,
                        x.initiatorType == eInitiatorType_ISCSI ? "iscsi" : "fcp");
            // initiatorType says which of the two detail structures is filled, so it must be
            // tested before either is read.
            if (x.initiatorType == eInitiatorType_ISCSI)
                std::printf(" initiator %s address %s iqn %s\n", Text(x.iSCSIPathInfo.initiatorName).c_str(),
                            Text(x.iSCSIPathInfo.hba_description).c_str(), Text(x.iSCSIPathInfo.iqn).c_str());
            else
                std::printf(" adapter %s target %s\n", Text(x.FCPPathInfo.InitiatorFCPAdapterName).c_str(),
                            Text(x.FCPPathInfo.targetFCPAdapterName).c_str());
        }
        tarnwell::FreePaths(&a);
        return 0;
    }
    if (verb == "policy" && args.size() == 3) {
        const std::u16string serial = nt::Widen(args[1]);
        return Report("SetLBPolicy", p->SetLBPolicy(serial.c_str(), std::strtoul(args[2].c_str(), nullptr, 10)));
    }
    // These four verbs take the same single argument. Three are tested by name below, and the last
    // return is left for "disable".
    if (args.size() == 2 && (verb == "activate" || verb == "deactivate" || verb == "enable" || verb == "disable")) {
        // Read as hex, with or without a 0x prefix, so "03000100" gives 0x03000100. The policy
        // code above is read as decimal.
        const ULONG id = std::strtoul(args[1].c_str(), nullptr, 16);
        if (verb == "activate") return Report("ActivatePath", p->ActivatePath(id));
        if (verb == "deactivate") return Report("DeactivatePath", p->DeactivatePath(id));
        if (verb == "enable") return Report("EnablePath", p->EnablePath(id));
        return Report("DisablePath", p->DisablePath(id));
    }
    if (verb == "prkey" && args.size() == 2) {
        // Not const, because GetPRKey takes a plain USHORT pointer. The cast holds because both
        // character types are 16 bits wide.
        std::u16string serial = nt::Widen(args[1]);
        // Must come before GetPRKey, which answers E_ACCESSDENIED to a remote caller at the
        // default level. It changes this proxy alone, and the two 0xFFFFFFFF values ask for the
        // default authentication and authorization services.
        CoSetProxyBlanket(p, 0xFFFFFFFF, 0xFFFFFFFF, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0);
        UCHAR key[8] = {};
        if (int r = Report("GetPRKey", p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())))) return r;
        // The ORs bind tighter than the ?:, so one non-zero byte in eight is enough for "yes". The
        // key's own bytes are not printed.
        std::printf("key set %s\n", key[0] | key[1] | key[2] | key[3] | key[4] | key[5] | key[6] | key[7] ? "yes" : "no");
        return 0;
    }
    if (verb == "version" && args.size() == 1) {
        ULONG ms = 0, ls = 0;
        USHORT special[256] = {};
        if (int r = Report("GetTarnwellVersionInfo", p->GetTarnwellVersionInfo(&ms, &ls, special))) return r;
        // Each ULONG packs two 16-bit parts, the higher one first: 0x00030004 prints as 3.4.
        std::printf("tarnwell %u.%u.%u.%u\n", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
        _VREXDSM_INFO* info = nullptr;
        if (int r = Report("GetVrexDSMInfo", p->GetVrexDSMInfo(&info))) return r;
        const _SD_VERSION& d = info->versionInfo.VrexDSMDrv;
        std::printf("driver present %u %d.%d.%d.%d\n", info->VrexDSMPresent, d.Major, d.Minor, d.ProductBuild,
                    d.BuildVersion);
        // The method allocates the structure and the caller frees it. d refers into it, so this
        // comes after the print.
        CoTaskMemFree(info);
        return 0;
    }
    if (verb == "hold" && args.size() == 1) {
        ULONG ms = 0, ls = 0;
        USHORT special[256] = {};
        // A full call before "holding" is printed, so whoever reads that word knows the object
        // already answers.
        if (int r = Report("GetTarnwellVersionInfo", p->GetTarnwellVersionInfo(&ms, &ls, special))) return r;
        std::printf("holding\n");
        // Output to a pipe is held in a buffer. Without the flush, a parent waiting for "holding"
        // would see nothing while this process waits for its input to end.
        std::fflush(stdout);
        while (std::fgetc(stdin) != EOF) {
        }
        return 0;
    }
    std::fprintf(stderr, "pathmgmt_client: unknown command\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pathmgmt_client SERVER|- COMMAND [ARGS]\n");
        return 2;
    }
    // Done before the activation, because an interface pointer from another process can only be
    // unpacked by a marshaller that is already known.
    tarnwell::RegisterPathMgmtMarshaller();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Process-wide, and it has to precede the first marshalled interface, or COM picks its own
    // defaults.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         0, nullptr);
    // An empty name stands for this host. The string is kept in a variable because COSERVERINFO
    // holds a bare pointer to its characters through the activation.
    std::u16string server = argv[1] == std::string("-") ? u"" : nt::Widen(argv[1]);
    COSERVERINFO info{0, server.data(), nullptr, 0};
    MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, server.empty() ? CLSCTX_LOCAL_SERVER : CLSCTX_REMOTE_SERVER,
                                    server.empty() ? nullptr : &info, 1, &qi);
    // The activation has its own result and the requested interface another, so both must succeed
    // before pItf is used.
    if (SUCCEEDED(hr)) hr = qi.hr;
    if (FAILED(hr)) {
        Report("CoCreateInstanceEx", hr);
        CoUninitialize();
        return 1;
    }
    auto* p = static_cast<IPathMgmt*>(qi.pItf);
    const int result = Run(p, std::vector<std::string>(argv + 2, argv + argc));
    // The proxy belongs to the apartment, so its reference goes before CoUninitialize.
    p->Release();
    CoUninitialize();
    return result;
}
