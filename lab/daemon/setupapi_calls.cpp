// The host side of device installation: the device tree's sets and
// changes, driver binding (the driver key under the class key), the driver
// store, the Configuration Manager's node status, file reads and copies, the system tools of optional features and the restart.
#include <fstream>
#include <sstream>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "nt/winerror.h"
#include "registry/registry.h"
#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

namespace lab {

using Json = nlohmann::json;

namespace {

// Ends with a backslash, so a driver key such as "{GUID}\0000" or a bare GUID text can be appended
// as it is.
constexpr const char* kClassKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
// 1 MiB, 1048576 bytes; ReadText refuses a file that is larger.
constexpr size_t kMaxFileRead = 1 << 20;

// Turns a host without win32 state into a call error, so the handlers can use the reference
// without a null test.
HostWin32& W(host::HostBinding& host) {
    HostWin32* w = Win32Of(host);
    if (!w) throw channel::CallError(ERROR_NOT_SUPPORTED, "host " + host.name + " has no win32 state");
    return *w;
}

// The same for the registry: a host may have none, and then the call ends with
// ERROR_NOT_SUPPORTED.
registry::Registry& Reg(host::HostBinding& host) {
    if (!host.registry) throw channel::CallError(ERROR_NOT_SUPPORTED, "host " + host.name + " has no registry");
    return *host.registry;
}

// A value that GuidFromJson cannot read ends the call as an invalid parameter, so callers get a
// usable GUID or nothing.
GUID GuidOf(const Json& a) {
    const auto g = GuidFromJson(a);
    if (!g) throw channel::CallError(ERROR_INVALID_PARAMETER, "bad class GUID");
    return *g;
}

// The braced upper-case form that names a class under the class key. It takes 38 characters and
// the closing zero, so 40 bytes hold it.
std::string GuidText(const GUID& g) {
    char b[40];
    std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

// The hardware ids are left out when the device has none recorded, so a reader can tell "none"
// from an empty list.
Json DeviceJson(const Device& d) {
    Json e = {{"instanceId", d.instanceId}, {"classGuid", GuidJson(d.classGuid)}, {"devInst", d.devInst},
              {"configFlags", d.configFlags}, {"service", d.service}, {"driverKey", d.driverKey}};
    if (d.hardwareIds) e["hardwareIds"] = *d.hardwareIds;
    return e;
}

// A device's interfaces of the class (every class: none given), with their
// paths; active while the device is there.
Json InterfacesJson(const Device& d, const std::optional<GUID>& interfaceClass, bool activeOnly) {
    Json out = Json::array();
    // A device whose removal waits for a restart counts as inactive although it is still present.
    // With activeOnly such a device gives an empty list, which makes setupapi.GetDevices leave it
    // out.
    const bool active = d.present && !d.removePending;
    if (activeOnly && !active) return out;
    for (const GUID& g : d.interfaces)
        if (!interfaceClass || g == *interfaceClass)
            out.push_back({{"classGuid", GuidJson(g)}, {"path", InterfacePath(d, g)}, {"active", active}});
    return out;
}

// Maps a file name of the host to a path on the machine the lab runs on. The error that
// ResolvePath reports becomes the error of the call.
std::filesystem::path Resolve(HostWin32& w, const std::string& name) {
    uint32_t error = 0;
    auto p = w.ResolvePath(nt::Widen(name), &error);
    if (error) throw channel::CallError(error, "cannot use the file name " + name);
    return p;
}

// Reads the whole file as raw bytes. The folder test is needed beside the stream test, since
// opening a folder for reading can succeed on POSIX systems.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file)) throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + file.string());
    // Room for one byte more than the limit shows an oversized file without asking for its size: a
    // file of 1048576 bytes reads back whole and passes, while a longer one fills 1048577 bytes
    // and is refused below.
    std::string text(kMaxFileRead + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFileRead) throw channel::CallError(ERROR_NOT_ENOUGH_MEMORY, "file too large: " + file.string());
    return text;
}

// Replaces the whole content of the file, and makes the folders above it first when they are
// missing.
void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw channel::CallError(ERROR_ACCESS_DENIED, "cannot write " + file.string());
}

// The MultipathIo feature: on, the MPIO bus device and its driver file are
// there (the driver starts with the next boot); off, the bus device goes at
// the next boot. Exit code 3010: the change waits for a restart; 0: nothing
// to change.
uint32_t RunFeatureTool(host::HostBinding& host, bool enable) {
    HostWin32& w = W(host);
    // A fault set for the tool becomes its exit code before anything on the host is looked at or
    // changed.
    if (uint32_t fault = w.TakeToolFault()) return fault;
    const Device bus = MpioBusDevice(w.GetOsVersion().major);
    std::optional<Device> have;
    // Instance ids are compared without regard to case. What is found is copied, so it stays valid
    // while the device list changes below.
    for (const auto& d : w.Devices())
        if (Lower(d.instanceId) == Lower(bus.instanceId)) have = d;
    if (enable) {
        if (have && !have->removePending) return 0;
        // The bus device is still in the tree while its removal waits, so it is bound again with
        // the service it had and not added a second time. Whether it started does not matter here,
        // as the exit code asks for a restart either way.
        if (have) {
            bool ignored = false;
            w.SetDriver(have->devInst, have->service, "", "", &ignored);
            return ERROR_SUCCESS_REBOOT_REQUIRED;
        }
        Device d = bus;
        // Until the restart, cfgmgr.GetStatus reports this device with CM_PROB_NEED_RESTART and
        // not as started.
        d.needsRestart = true;
        w.AddDevice(d);
        w.SetHostFile(kMpioSys, InBoxMpioSys(w.GetOsVersion()));
        return ERROR_SUCCESS_REBOOT_REQUIRED;
    }
    // With no bus device, or with one already waiting to go, disabling the feature changes
    // nothing.
    if (!have || have->removePending) return 0;
    bool restart = false;
    // RemoveDevice tells through restart whether the removal has to wait, and that alone decides
    // between 3010 and 0. The driver file is taken away in both cases.
    w.RemoveDevice(have->devInst, &restart);
    w.SetHostFile(kMpioSys, std::nullopt);
    return restart ? ERROR_SUCCESS_REBOOT_REQUIRED : 0;
}

// The argument vectors the system tools take for the feature.
uint32_t RunSystemTool(host::HostBinding& host, const std::string& image, const std::vector<std::string>& args) {
    // The full path must match, apart from case; a bare "dism.exe" is not searched for.
    const std::string tool = Lower(image);
    // The arguments must agree in number and order, with case ignored. "/NORESTART
    // /iu:multipathio" passes for pkgmgr, while the same two words swapped, or a third one added,
    // end in ERROR_BAD_ARGUMENTS.
    auto is = [&](std::initializer_list<const char*> want) {
        if (args.size() != want.size()) return false;
        size_t i = 0;
        for (const char* a : want)
            if (Lower(args[i++]) != Lower(a)) return false;
        return true;
    };
    if (tool == "c:\\windows\\system32\\dism.exe") {
        if (is({"/online", "/norestart", "/enable-feature:MultipathIo"})) return RunFeatureTool(host, true);
        if (is({"/online", "/norestart", "/disable-feature:MultipathIo"})) return RunFeatureTool(host, false);
        return ERROR_BAD_ARGUMENTS;
    }
    if (tool == "c:\\windows\\system32\\pkgmgr.exe") {
        if (is({"/norestart", "/iu:MultipathIo"})) return RunFeatureTool(host, true);
        if (is({"/norestart", "/uu:MultipathIo"})) return RunFeatureTool(host, false);
        return ERROR_BAD_ARGUMENTS;
    }
    // An unknown program fails the call itself, since no process could be created. Bad arguments
    // to a known tool are the exit code of a process that ran.
    throw channel::CallError(ERROR_FILE_NOT_FOUND, "the host has no program " + image);
}

}  // namespace

void RegisterSetupApiCalls() {
    using channel::RegisterHandler;

    RegisterHandler("setupapi.GetDevices", [](host::HostBinding& host, const Json& args) -> Json {
        std::string enumerator = Lower(args.value("enumerator", std::string()));
        bool all = args.value("allClasses", false);
        bool presentOnly = args.value("present", false);
        const bool interfaces = args.value("interfaces", false);
        std::optional<GUID> interfaceClass;
        // Asking for all classes overrides a class given with it. Without a class, InterfacesJson
        // takes the interfaces of every class.
        if (interfaces && !all && args.contains("interfaceClass")) interfaceClass = GuidOf(args["interfaceClass"]);
        Json out = Json::array();
        for (const auto& d : W(host).Devices()) {
            std::string id = Lower(d.instanceId);
            // The enumerator matches a whole instance id or its leading part up to a backslash:
            // "root" takes "root\x\0000" but not "rootx\0000". An empty one lets all devices
            // through.
            if (!enumerator.empty() && id != enumerator && id.rfind(enumerator + "\\", 0) != 0) continue;
            if (interfaces) {
                // The devices with an interface of the class, and those interfaces.
                Json list = InterfacesJson(d, interfaceClass, presentOnly);
                // In this mode a device without a fitting interface is left out altogether. The
                // class and presence filters further down are not reached.
                if (list.empty()) continue;
                Json e = DeviceJson(d);
                e["interfaces"] = std::move(list);
                out.push_back(std::move(e));
                continue;
            }
            // The class is compared in its JSON form, so the argument must have the shape that
            // GuidJson writes.
            if (!all && args.contains("classGuid") && args["classGuid"] != GuidJson(d.classGuid)) continue;
            if (presentOnly && (!d.present || d.removePending)) continue;
            out.push_back(DeviceJson(d));
        }
        return {{"devices", out}};
    });
    RegisterHandler("setupapi.RegisterDevice", [](host::HostBinding& host, const Json& args) -> Json {
        // The reply carries the new device's devInst, the number by which the other calls here
        // name a device.
        Device d = W(host).RegisterRootDevice(args.at("name").get<std::string>(), GuidOf(args.at("classGuid")),
                                              args.at("hardwareIds").get<std::vector<std::string>>());
        return DeviceJson(d);
    });
    RegisterHandler("setupapi.SetHardwareIds", [](host::HostBinding& host, const Json& args) -> Json {
        if (!W(host).SetHardwareIds(args.at("devInst").get<uint32_t>(),
                                    args.at("hardwareIds").get<std::vector<std::string>>()))
            throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such device");
        return Json::object();
    });
    RegisterHandler("setupapi.SetConfigFlags", [](host::HostBinding& host, const Json& args) -> Json {
        if (!W(host).SetConfigFlags(args.at("devInst").get<uint32_t>(), args.at("flags").get<uint32_t>()))
            throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such device");
        return Json::object();
    });
    RegisterHandler("setupapi.RemoveDevice", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        auto d = w.FindDevice(args.at("devInst").get<uint32_t>());
        if (!d) throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such device");
        bool restart = false;
        w.RemoveDevice(d->devInst, &restart);
        // The driver key is tested first because an empty one would leave the path of the Class
        // key itself, and DeleteTree would then be given the keys of all device classes.
        if (!d->driverKey.empty()) Reg(host).DeleteTree(kClassKey + d->driverKey);
        return {{"needsRestart", restart}};
    });
    RegisterHandler("setupapi.RemoveInterface", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        auto d = w.FindDevice(args.at("devInst").get<uint32_t>());
        // The caller names an interface by its path, but a device holds class GUIDs. The path of
        // each GUID is therefore built again and compared without case until one fits; an unknown
        // device and an unknown path end in the same error.
        const std::string path = args.at("path").get<std::string>();
        if (d)
            for (const GUID& g : d->interfaces)
                if (Lower(InterfacePath(*d, g)) == Lower(path) && w.RemoveInterface(d->devInst, g))
                    return Json::object();
        throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such interface " + path);
    });
    RegisterHandler("setupapi.PropertyChange", [](host::HostBinding& host, const Json& args) -> Json {
        // The lookup is there to refuse an unknown device; nothing about the device is changed.
        auto d = W(host).FindDevice(args.at("devInst").get<uint32_t>());
        if (!d) throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such device");
        // A disk restarts in place; its stack is rebuilt without a restart.
        return {{"needsRestart", false}};
    });
    RegisterHandler("setupapi.SetDriver", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        auto d = w.FindDevice(args.at("devInst").get<uint32_t>());
        if (!d) throw channel::CallError(ERROR_NO_SUCH_DEVINST, "no such device");
        // Fetched before any change, so a host without a registry fails with the device as it was.
        registry::Registry& reg = Reg(host);
        // The driver key: the class key's next free number, or the one it has.
        std::string key = d->driverKey;
        const std::string classKey = kClassKey + GuidText(d->classGuid);
        // A device that already has a driver key keeps it, so binding a driver again does not use
        // up another number.
        if (key.empty()) {
            // The lowest unused four-digit name is taken: with "0000", "0001" and "0003" present,
            // the result is "0002". Gaps left by removed devices are filled this way.
            auto subs = reg.SubKeys(classKey);
            for (unsigned n = 0;; ++n) {
                char num[8];
                std::snprintf(num, sizeof num, "%04u", n);
                bool used = false;
                for (const auto& s : subs) used = used || s == num;
                if (!used) {
                    // Kept relative to the Class key; setupapi.RemoveDevice puts kClassKey in
                    // front of it again.
                    key = GuidText(d->classGuid) + "\\" + num;
                    break;
                }
            }
        }
        const std::string infName = args.at("infName").get<std::string>();
        reg.CreateKey(kClassKey + key);
        reg.SetString(kClassKey + key, "InfPath", infName);
        reg.SetString(kClassKey + key, "InfSection", args.value("section", std::string()));
        bool started = false;
        // The key is written to the registry before the device is bound to it, and started reports
        // whether the driver runs without a restart.
        w.SetDriver(d->devInst, args.at("service").get<std::string>(), infName, key, &started);
        return {{"startedNow", started}, {"driverKey", key}};
    });
    RegisterHandler("setupapi.CopyOEMInf", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        // The source is read in full before the store is touched, so a missing or oversized INF
        // leaves the store as it was.
        const std::string text = ReadText(Resolve(w, args.at("source").get<std::string>()));
        const auto store = Resolve(w, "C:\\Windows\\inf");
        std::filesystem::create_directories(store);
        // Numbers are tried from 0 up. A stored file with the same bytes gives back its own name,
        // and the first free number ends the search with a new copy. If oem0.inf differs and
        // oem1.inf is equal, the answer is oem1.inf; if both differ, the text becomes oem2.inf.
        for (unsigned n = 0;; ++n) {
            const std::string name = "oem" + std::to_string(n) + ".inf";
            const auto file = store / name;
            if (std::filesystem::exists(file)) {
                if (ReadText(file) == text) return {{"name", "C:\\Windows\\inf\\" + name}};
                continue;
            }
            WriteText(file, text);
            return {{"name", "C:\\Windows\\inf\\" + name}};
        }
    });
    RegisterHandler("cfgmgr.GetStatus", [](host::HostBinding& host, const Json& args) -> Json {
        auto d = W(host).FindDevice(args.at("devInst").get<uint32_t>());
        // The answer goes out as a CONFIGRET value in the reply and not as a call error. A device
        // that is known but not present looks the same as an unknown one.
        if (!d || !d->present) return {{"cr", CR_NO_SUCH_DEVNODE}};
        uint32_t status = 0, problem = 0;
        // A wait for a restart outranks a bound service: such a device has a problem and is not
        // reported as started. A device with neither has status 0 and problem 0.
        if (d->needsRestart) {
            status |= DN_HAS_PROBLEM;
            problem = CM_PROB_NEED_RESTART;
        } else if (!d->service.empty()) {
            status |= DN_DRIVER_LOADED | DN_STARTED;
        }
        // Added to whichever status was chosen above, so a device can be started and about to be
        // removed at once.
        if (d->removePending) status |= DN_WILL_BE_REMOVED;
        return {{"cr", CR_SUCCESS}, {"status", status}, {"problem", problem}};
    });
    RegisterHandler("win32.ReadFile", [](host::HostBinding& host, const Json& args) -> Json {
        return {{"text", ReadText(Resolve(W(host), args.at("path").get<std::string>()))}};
    });
    RegisterHandler("win32.CopyFile", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        const auto from = Resolve(w, args.at("from").get<std::string>());
        const auto to = Resolve(w, args.at("to").get<std::string>());
        // Without failIfExists an existing target is overwritten.
        if (args.value("failIfExists", false) && std::filesystem::exists(to))
            throw channel::CallError(ERROR_FILE_EXISTS, "the file exists");
        // The source is read completely before WriteText empties the target, so copying a file
        // onto itself keeps its content.
        WriteText(to, ReadText(from));
        return Json::object();
    });
    RegisterHandler("win32.CreateProcess", [](host::HostBinding& host, const Json& args) -> Json {
        // The tool has finished by the time the reply is made, so the exit code comes with it and
        // there is no process to wait for.
        return {{"exitCode", RunSystemTool(host, args.at("application").get<std::string>(),
                                           args.at("args").get<std::vector<std::string>>())}};
    });
    RegisterHandler("win32.Restart", [](host::HostBinding& host, const Json&) -> Json {
        HostWin32& w = W(host);
        // It is not enough to hold the privilege: it must have been enabled, for which
        // win32.AdjustPrivileges is the call.
        if (!w.PrivilegeEnabled("SeShutdownPrivilege"))
            throw channel::CallError(ERROR_PRIVILEGE_NOT_HELD, "the shutdown privilege is not enabled");
        w.RequestRestart();
        return Json::object();
    });
}

}  // namespace lab
