// A host for the library's tests, in process: its registry, its Win32 side
// (files, version resources, environment) and its WMI service, whose
// classes a test provider answers with objects each test builds (and whose
// enumerations a test can end with a time-out or a failure). The test
// thread is the host's program thread, with COM initialised; the fixture
// checks that COM's counts and the service's enumerations are back to
// zero at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "com/com.h"
#include "kernel/test_host.h"
#include "quillon/quillon.h"
#include "registry/registry.h"
#include "registry/winreg.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "win32/winbase.h"
#include "wmi/service.h"

namespace qtest {

using wmi::ObjectPtr;
using wmi::Value;

// The World constructor may cut classes out of this text by searching for the class name, the
// "[Dynamic" before it and the "};" after it. A class that can be cut must therefore carry its own
// [Dynamic] qualifier and have no "};" inside its body. Classes without that qualifier are the
// embedded ones; they stand before the classes that use them and stay registered when their users
// are cut.
inline constexpr const char* kWmiMof = R"MOF(
class KALDO_SCSI_ADDR { uint8 PortNumber; uint8 ScsiPathId; uint8 TargetId; uint8 Lun; };
class ZANTOR_PATHINFO {
    uint32 DsmId; uint32 PathId; KALDO_SCSI_ADDR ScsiAddress; uint8 PathState; uint8 Protocol;
    boolean Proxy; boolean PrimaryPath; boolean ReservationHolder; uint32 PathWeight;
    uint8 TargetFcpNodename[]; uint8 TargetFcpPortname[]; uint32 TargetPortalGroupId; uint32 TargetTCPPortNumber;
    uint32 TargetIPv4Address; uint8 TargetIPv6Address[];
    [MaxLen(8)] string TargetAdapterName; [MaxLen(128)] string TargetiSCSINodeName;
    [MaxLen(8)] string TargetiSCSIAdapterName;
};
[Dynamic, Provider("WmiProv")]
class ZANTOR_LUNINFO {
    [key] string InstanceName; boolean Active;
    string FilerName; string PartnerName; string KaldoVersionString; string LunPath; string SerialNumber;
    uint64 LunSize; uint32 LunState; uint8 CFMode; uint8 ZantorLoadBalancePolicy; uint32 KaldoVersion;
    uint8 ReservationKey[]; boolean Reserved; uint32 NumberOfPaths; ZANTOR_PATHINFO Paths[];
    void SetEnabled([in] uint32 DsmID, [out] uint32 ReturnCode);
    void SetDisabled([in] uint32 DsmID, [out] uint32 ReturnCode);
    void SetActive([in] uint32 DsmID, [out] uint32 ReturnCode);
    void SetPassive([in] uint32 DsmID, [out] uint32 ReturnCode);
    void SetWeight([in] uint32 DsmID, [in] uint32 Weight, [out] uint32 ReturnCode);
};
[Dynamic, Provider("WmiProv")]
class ZANTOR { [key] string InstanceName; uint32 DefaultLoadBalancePolicy; uint8 ReservationKey[]; };
class DSM_Path { uint64 DsmPathId; boolean PrimaryPath; uint32 PathWeight; };
class DSM_Load_Balance_Policy { uint32 Version; uint32 LoadBalancePolicy; uint32 DSMPathCount; DSM_Path DSM_Paths[]; };
[Dynamic, Provider("WmiProv")]
class DSM_QueryLBPolicy { [key] string InstanceName; DSM_Load_Balance_Policy LoadBalancePolicy; };
[Dynamic, Provider("WmiProv")]
class DSM_LB_Operations {
    [key] string InstanceName;
    void DSMSetLoadBalancePolicy([in] DSM_Load_Balance_Policy LoadBalancePolicy, [out] uint32 Status);
};
[Dynamic, Provider("WmiProv")]
class DSM_QuerySupportedLBPolicies {
    [key] string InstanceName; uint32 SupportedLBPoliciesCount; DSM_Load_Balance_Policy Supported_LB_Policies[];
};
class MPIO_DRIVE_INFO { uint32 NumberPaths; string SerialNumber; string DsmName; };
[Dynamic, Provider("WmiProv")]
class MPIO_DISK_INFO { [key] string InstanceName; uint32 NumberDrives; MPIO_DRIVE_INFO DriveInfo[]; };
class MPIO_CONTROLLER_INFO { uint32 IdentifierType; uint32 ControllerState; string AssociatedDsm; };
[Dynamic, Provider("WmiProv")]
class MPIO_CONTROLLER_CONFIGURATION {
    [key] string InstanceName; uint32 NumberControllers; MPIO_CONTROLLER_INFO ControllerInfo[];
};
class MPIO_SCSI_ADDRESS { uint8 PortNumber; uint8 ScsiPathId; uint8 TargetId; uint8 Lun; };
class MPIO_PDO_INFO { uint64 PathIdentifier; MPIO_SCSI_ADDRESS ScsiAddress; };
[Dynamic, Provider("WmiProv")]
class MPIO_GET_DESCRIPTOR { [key] string InstanceName; uint32 NumberPdos; string DeviceName; MPIO_PDO_INFO PdoInformation[]; };
[Dynamic, Provider("WmiProv")]
class MPIO_TIMERS_COUNTERS {
    [key] string InstanceName; uint32 PathVerifyEnabled; uint32 PathVerificationPeriod; uint32 PDORemovePeriod;
    uint32 RetryCount; uint32 RetryInterval;
};
class ISCSI_IP_Address { uint32 Type; uint32 IpV4Address; uint8 IpV6Address[]; string TextAddress; };
class MSiSCSI_PortalInfo { ISCSI_IP_Address IPAddr; uint16 Port; };
[Dynamic, Provider("WmiProv")]
class MSiSCSI_HBAInformation { [key] string InstanceName; uint64 UniqueAdapterId; string DriverName; string VendorModel; };
[Dynamic, Provider("WmiProv")]
class MSiSCSI_PortalInfoClass {
    [key] string InstanceName; uint32 PortalInfoCount; MSiSCSI_PortalInfo PortalInformation[];
};
)MOF";

// These two classes have keys other than InstanceName, which FakeProvider::Put and ExecMethod look
// up by name, so here they serve enumeration only.
inline constexpr const char* kCimv2Mof = R"MOF(
[Dynamic, Provider("CIMWin32")] class Win32_DiskDrive { [key] string PNPDeviceID; uint32 Index; uint64 Size; };
[Dynamic, Provider("CIMWin32")] class Win32_PhysicalMedia { [key] string Tag; string SerialNumber; };
)MOF";

// The objects of every class, kept by the test; methods and writes recorded.
class FakeProvider : public wmi::Provider {
public:
    // Answers from the objects map by class name alone; the namespace plays no part, so a class
    // name must mean the same thing in both namespaces. A class with no entry gives S_OK and adds
    // nothing, the same answer as a class with an empty list.
    HRESULT Enumerate(const wmi::ClassPtr& cls, std::vector<ObjectPtr>* out) override {
        std::lock_guard lock(mu);
        auto it = objects.find(cls->name);
        if (it == objects.end()) return S_OK;
        for (auto& o : it->second) {
            // The reader gets a new top-level object, so setting a property on it does not alter
            // the test's stored one. The copy takes the class pointer the service passed in, in
            // place of the one it was built with.
            auto copy = std::make_shared<wmi::Object>(*o);
            copy->cls = cls;
            out->push_back(copy);
        }
        return S_OK;
    }
    // Records the write before looking at putResult, so a test can check what was sent even when
    // the write is made to fail. On success it replaces the stored object of the same
    // InstanceName, compared exactly and with case. An instance that matches nothing is recorded
    // in puts but not added to objects. Both sides need a string InstanceName, as std::get throws
    // on any other type.
    HRESULT Put(const wmi::Object& instance) override {
        std::lock_guard lock(mu);
        puts.push_back(std::make_shared<wmi::Object>(instance));
        if (putResult != S_OK) return putResult;
        auto& list = objects[instance.cls->name];
        for (auto& o : list)
            if (std::get<std::u16string>(o->Get("InstanceName")->v) ==
                std::get<std::u16string>(instance.Get("InstanceName")->v))
                o = std::make_shared<wmi::Object>(instance);
        return S_OK;
    }
    // Logs the call first, then picks the outcome: methodResult if it is a failure or any other
    // value than S_OK, then success without an output object if noOutput is set, otherwise success
    // with status as the return value. The method has no effect on the stored objects; a test that
    // expects a changed path state must set it itself.
    HRESULT ExecMethod(const wmi::ClassPtr& cls, const ObjectPtr& instance, const wmi::Method& m, const ObjectPtr& in,
                       ObjectPtr* out) override {
        std::lock_guard lock(mu);
        // A call on the class itself, with no instance, is logged with an empty instance name. The
        // input object is kept by pointer, not copied.
        calls.push_back({cls->name, m.name, instance ? std::get<std::u16string>(instance->Get("InstanceName")->v) : u"",
                         in});
        if (methodResult != S_OK) return methodResult;
        // Success with a null output object is a separate case from a failed call: the caller sees
        // S_OK and still has no return code to read.
        if (noOutput) {
            out->reset();
            return S_OK;
        }
        (*out)->Set(cls->name == "DSM_LB_Operations" ? "Status" : "ReturnCode", Value::Int(status));
        return S_OK;
    }
    // One entry per ExecMethod call, in the order they arrived, including calls that were made to
    // fail.
    struct Call {
        std::string cls, method;
        std::u16string instance;
        ObjectPtr in;
    };

    // Guards the containers below: the provider's methods and the fixture's Set and SetLuns hold
    // it. It is not recursive, so a test that holds it must not call Set or SetLuns.
    std::mutex mu;
    std::map<std::string, std::vector<ObjectPtr>> objects;
    std::vector<ObjectPtr> puts;
    std::vector<Call> calls;
    // The four settings below stay in force for every later call until the test changes them; by
    // default writes and methods succeed with status 0.
    HRESULT putResult = S_OK;
    HRESULT methodResult = S_OK;
    bool noOutput = false;
    uint32_t status = 0;
};

// A derived fixture passes this to the World constructor to leave classes unregistered, which is
// different from registered classes without instances. Clearing driverClasses removes
// ZANTOR_LUNINFO and ZANTOR but keeps the DSM classes.
struct WorldOptions {
    bool driverClasses = true;
    bool mpioClasses = true;
};

// The constructor builds the whole host before the test body runs, and the destructor takes it
// down and checks for leaks. The binding holds plain pointers to this fixture's members, so
// library calls belong between those two points.
class World : public ::testing::Test {
protected:
    explicit World(WorldOptions options = {})
        : folder_(MakeFolder()), reg(folder_), win32(folder_, {}), service(&host.binding()),
          provider(std::make_shared<FakeProvider>()) {
        // The library's calls reach the registry, the Win32 side and WMI through this binding, so
        // it is filled before the handlers are registered and the server keys are written.
        host.binding().registry = &reg;
        owner_.win32 = &win32;
        host.binding().owner = &owner_;
        host.binding().wmi = &service;
        registry::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        com::WriteInprocServerKeys(reg, CLSID_WbemLocator, u"%SystemRoot%\\System32\\wbem\\wbemprox.dll");
        com::WriteInprocServerKeys(reg, CLSID_MofCompiler, u"%SystemRoot%\\System32\\wbem\\mofd.dll");
        // A copy, since the shared constant must stay whole for the next test's options.
        std::string mof = kWmiMof;
        if (!options.driverClasses) {
            // The driver not loaded: its classes are not registered.
            for (const char* cls : {"class ZANTOR_LUNINFO", "class ZANTOR "}) {
                // The trailing space in "class ZANTOR " matters: without it the search would stop
                // at ZANTOR_PATHINFO, an embedded class, and rfind would then look for a qualifier
                // ahead of the wrong class.
                size_t at = mof.find(cls);
                size_t start = mof.rfind("[Dynamic", at);
                // The first "};" after the name closes the class, and the +2 takes those two
                // characters along, so the erased range runs from the qualifier to the end of the
                // declaration.
                size_t end = mof.find("};", at);
                mof.erase(start, end + 2 - start);
            }
        }
        if (!options.mpioClasses) {
            for (const char* cls : {"class MPIO_DISK_INFO", "class MPIO_CONTROLLER_CONFIGURATION",
                                    "class MPIO_GET_DESCRIPTOR", "class MPIO_TIMERS_COUNTERS"}) {
                // The same cut as for the driver's classes. MPIO_DRIVE_INFO and the other embedded
                // classes remain, and SetLuns still builds drive entries from them when these
                // options are off.
                size_t at = mof.find(cls);
                size_t start = mof.rfind("[Dynamic", at);
                size_t end = mof.find("};", at);
                mof.erase(start, end + 2 - start);
            }
        }
        wmi::MofError e;
        // One provider object serves both namespaces, so a test finds all objects, writes and
        // calls in one place. This must come before StandardWorld, because New asks the service
        // for its classes.
        EXPECT_TRUE(service.AddProvider("root\\wmi", mof, provider, &e)) << e.Text();
        EXPECT_TRUE(service.AddProvider("root\\cimv2", kCimv2Mof, provider, &e)) << e.Text();
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // StandardWorld and SetLuns read options_, so it has to be set before the call below.
        options_ = options;
        StandardWorld();
    }
    // The order matters. The library is shut down first so that it lets go of its COM objects,
    // then COM is uninitialised to balance the constructor, and only then are the counts checked;
    // an earlier check would report objects still in legitimate use. The members are destroyed
    // after this body, so the service can still be asked for its open enumerations.
    ~World() override {
        DSMUninitialize();
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
        EXPECT_EQ(service.OpenEnumerations(), 0u);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(folder_, ec);
    }

    // Static because it runs in the initialiser list, before the members exist. mkdtemp replaces
    // the X characters in place, so t holds the real, unique name afterwards and tests running
    // side by side do not share a folder.
    static std::filesystem::path MakeFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "quillon-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return t;
    }

    // ---- objects
    ObjectPtr New(const char* cls, const char* ns = "root\\wmi") {
        // Looks the class up in the service on each call, so the object has the registered class;
        // a name cut from the MOF fails the expectation here. Win32 classes need the second
        // argument, "root\\cimv2".
        wmi::ClassPtr c;
        service.GetClass(ns, cls, &c);
        EXPECT_TRUE(c) << cls;
        return wmi::Object::NewInstance(c);
    }
    // Each byte becomes one integer element, the form these uint8 array properties are given
    // throughout the fixture.
    static Value Bytes(std::vector<uint8_t> b) {
        Value::Array a;
        for (uint8_t x : b) a.push_back(Value::Int(x));
        return Value::Arr(std::move(a));
    }
    static Value Objs(std::vector<ObjectPtr> list) {
        Value::Array a;
        for (auto& o : list) a.push_back(Value::Obj(o));
        return Value::Arr(std::move(a));
    }
    // An FCP path: port 2 + (dsmId >> 24) ... as its DSM ID says.
    ObjectPtr Path(uint32_t dsmId, uint8_t state, uint8_t protocol = 1, uint32_t weight = 0) {
        // The DSM ID is split into four bytes, highest first. For example 0x02000001 gives port 2,
        // path 0, target 0 and LUN 1, and 0x80000001 gives port 128.
        auto a = New("KALDO_SCSI_ADDR");
        a->Set("PortNumber", Value::Int(dsmId >> 24));
        a->Set("ScsiPathId", Value::Int((dsmId >> 16) & 0xFF));
        a->Set("TargetId", Value::Int((dsmId >> 8) & 0xFF));
        a->Set("Lun", Value::Int(dsmId & 0xFF));
        auto p = New("ZANTOR_PATHINFO");
        p->Set("DsmId", Value::Int(dsmId));
        // Setting the lowest bit makes PathId differ from an even DsmId: 0x02000000 gives
        // 0x02000001. An odd ID is unchanged, so DSM IDs 0x02000000 and 0x02000001 share one
        // PathId, and a test that tells paths apart by PathId must choose its IDs with that in
        // mind.
        p->Set("PathId", Value::Int(dsmId | 1));
        p->Set("ScsiAddress", Value::Obj(a));
        p->Set("PathState", Value::Int(state));
        p->Set("Protocol", Value::Int(protocol));
        p->Set("Proxy", Value::Bool(false));
        // Only state 1 makes a path primary; the states 2 and 3 used in the standard world give
        // false.
        p->Set("PrimaryPath", Value::Bool(state == 1));
        p->Set("ReservationHolder", Value::Bool(false));
        p->Set("PathWeight", Value::Int(weight));
        p->Set("TargetFcpNodename", Bytes({0x50, 0x0a, 0x09, 0x80, 0, 0, 0, 1}));
        p->Set("TargetFcpPortname", Bytes({0x50, 0x0a, 0x09, 0x81, 0, 0, 0, 1}));
        p->Set("TargetPortalGroupId", Value::Int(1));
        p->Set("TargetTCPPortNumber", Value::Int(3260));
        p->Set("TargetIPv4Address", Value::Int(0));
        p->Set("TargetIPv6Address", Bytes(std::vector<uint8_t>(16, 0)));
        p->Set("TargetAdapterName", Value::Str(u"0c"));
        p->Set("TargetiSCSINodeName", Value::Str(u"iqn.1992-08.com.korvel:sn.1"));
        p->Set("TargetiSCSIAdapterName", Value::Str(u"e0a"));
        return p;
    }
    // Builds the object but does not store it; pass it to SetLuns, which also derives the matching
    // DSM and MPIO objects. It needs the driver's classes, so it does not suit a world built
    // without them.
    ObjectPtr Lun(std::u16string serial, std::u16string instance, std::vector<ObjectPtr> paths, uint8_t policy = 4) {
        auto l = New("ZANTOR_LUNINFO");
        l->Set("InstanceName", Value::Str(instance));
        l->Set("Active", Value::Bool(true));
        l->Set("FilerName", Value::Str(u"filer1"));
        l->Set("PartnerName", Value::Str(u"filer2"));
        l->Set("KaldoVersionString", Value::Str(u"7.3"));
        l->Set("LunPath", Value::Str(u"/vol/vol1/" + serial));
        l->Set("SerialNumber", Value::Str(serial));
        // 10 GiB, 10 * 1024^3 bytes, which does not fit in 32 bits. StandardHost gives its first
        // disk the same size.
        l->Set("LunSize", Value::Int(10737418240ull));
        l->Set("LunState", Value::Int(1));
        l->Set("CFMode", Value::Int(7));
        l->Set("ZantorLoadBalancePolicy", Value::Int(policy));
        l->Set("KaldoVersion", Value::Int(0x0703));
        l->Set("ReservationKey", Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        l->Set("Reserved", Value::Bool(false));
        // The count and the array come from the same list, so they agree; a test that wants them
        // to differ overwrites one of them afterwards.
        l->Set("NumberOfPaths", Value::Int(paths.size()));
        l->Set("Paths", Objs(paths));
        return l;
    }
    // Only the number of entries follows the LUN. The IDs are made up by counting from 0x02000000,
    // so two paths give 0x02000000 and 0x02000001 whatever DSM IDs the LUN's own paths have.
    ObjectPtr PolicyObject(uint32_t code, size_t paths) {
        auto p = New("DSM_Load_Balance_Policy");
        p->Set("Version", Value::Int(1));
        p->Set("LoadBalancePolicy", Value::Int(code));
        std::vector<ObjectPtr> entries;
        for (size_t i = 0; i < paths; ++i) {
            auto e = New("DSM_Path");
            e->Set("DsmPathId", Value::Int(0x02000000 + i));
            e->Set("PrimaryPath", Value::Bool(true));
            e->Set("PathWeight", Value::Int(0));
            entries.push_back(e);
        }
        p->Set("DSMPathCount", Value::Int(paths));
        p->Set("DSM_Paths", Objs(entries));
        return p;
    }
    // The driver's LUNs and what MPIO's and the DSM classes say of them.
    void SetLuns(std::vector<ObjectPtr> luns) {
        // Held for the whole rebuild, so an enumeration sees either the old set or the new one.
        // That is why the map is written directly here: Set would try to take the same mutex
        // again.
        std::lock_guard lock(provider->mu);
        auto& o = provider->objects;
        // MPIO_DISK_INFO is not in this list because its single object is replaced as a whole at
        // the end.
        for (const char* c : {"ZANTOR_LUNINFO", "DSM_QueryLBPolicy", "DSM_LB_Operations", "DSM_QuerySupportedLBPolicies",
                              "MPIO_GET_DESCRIPTOR"})
            o[c].clear();
        std::vector<ObjectPtr> drives;
        int n = 0;
        for (auto& l : luns) {
            o["ZANTOR_LUNINFO"].push_back(l);
            const Value instance = *l->Get("InstanceName");
            // A Paths value that is not an array, such as null, counts as no paths. Through this a
            // test can hand in a LUN whose driver reports no path array and still get consistent
            // MPIO objects.
            const auto* pathList = std::get_if<Value::Array>(&l->Get("Paths")->v);
            const size_t paths = pathList ? pathList->size() : 0;
            auto q = New("DSM_QueryLBPolicy");
            // The LUN's policy must hold an unsigned integer, as std::get throws otherwise.
            q->Set("InstanceName", instance);
            // MPIO's classes report Auto Assigned (8) as 7.
            const uint64_t code = std::get<uint64_t>(l->Get("ZantorLoadBalancePolicy")->v);
            q->Set("LoadBalancePolicy", Value::Obj(PolicyObject(static_cast<uint32_t>(code == 8 ? 7 : code), paths)));
            o["DSM_QueryLBPolicy"].push_back(q);
            auto op = New("DSM_LB_Operations");
            op->Set("InstanceName", instance);
            o["DSM_LB_Operations"].push_back(op);
            auto s = New("DSM_QuerySupportedLBPolicies");
            s->Set("InstanceName", instance);
            std::vector<ObjectPtr> supported;
            // Each supported policy is listed with zero paths, and the order is not ascending, so
            // a reader that expects sorted codes would show it.
            for (uint32_t code : {1, 5, 7, 2, 3, 4}) supported.push_back(PolicyObject(code, 0));
            s->Set("SupportedLBPoliciesCount", Value::Int(supported.size()));
            s->Set("Supported_LB_Policies", Objs(supported));
            o["DSM_QuerySupportedLBPolicies"].push_back(s);
            auto d = New("MPIO_DRIVE_INFO");
            d->Set("NumberPaths", Value::Int(paths));
            d->Set("SerialNumber", *l->Get("SerialNumber"));
            d->Set("DsmName", Value::Str(u"Data Kaldo DSM"));
            drives.push_back(d);
            // Counted before the continue below; the device name therefore subtracts one again.
            ++n;
            // The drive entry above is still made, but without MPIO's classes there is no
            // descriptor class to build an instance of.
            if (!options_.mpioClasses) continue;
            auto g = New("MPIO_GET_DESCRIPTOR");
            g->Set("InstanceName", instance);
            g->Set("NumberPdos", Value::Int(paths));
            // The first LUN becomes "MPIO Disk0". The number is a single character, which covers
            // the first ten LUNs.
            g->Set("DeviceName", Value::Str(u"MPIO Disk" + std::u16string(1, static_cast<char16_t>(u'0' + n - 1))));
            std::vector<ObjectPtr> pdos;
            // The conditional yields a temporary copy of the array, which the range-for keeps
            // alive for the whole loop; with no path array the loop runs zero times.
            for (auto& p : pathList ? *pathList : Value::Array{}) {
                auto po = std::get<ObjectPtr>(p.v);
                auto a = New("MPIO_SCSI_ADDRESS");
                // Copies the four address bytes from the driver's path, so both views of a path
                // agree. If ScsiAddress is not an object, the new address keeps its initial
                // values.
                if (auto* src = std::get_if<ObjectPtr>(&po->Get("ScsiAddress")->v))
                    for (const char* f : {"PortNumber", "ScsiPathId", "TargetId", "Lun"}) a->Set(f, *(*src)->Get(f));
                auto pdo = New("MPIO_PDO_INFO");
                pdo->Set("PathIdentifier", *po->Get("PathId"));
                pdo->Set("ScsiAddress", Value::Obj(a));
                pdos.push_back(pdo);
            }
            g->Set("PdoInformation", Objs(pdos));
            o["MPIO_GET_DESCRIPTOR"].push_back(g);
        }
        if (!options_.mpioClasses) return;
        // One instance covers all LUNs, with one drive entry for each in the order given. An empty
        // LUN list leaves an instance with NumberDrives 0, not a missing one.
        auto disk = New("MPIO_DISK_INFO");
        disk->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
        disk->Set("NumberDrives", Value::Int(drives.size()));
        disk->Set("DriveInfo", Objs(drives));
        o["MPIO_DISK_INFO"] = {disk};
    }
    // Replaces the class's whole list; an empty list removes all its instances while the class
    // stays registered. Unlike SetLuns it derives nothing, so related classes keep their old
    // objects.
    void Set(const char* cls, std::vector<ObjectPtr> list) {
        std::lock_guard lock(provider->mu);
        provider->objects[cls] = std::move(list);
    }

    // Three LUNs: "SER0" (paths 0x02000000 Active, 0x03000000 Passive),
    // "ser0" (one path 0x02000001, Active; the same serial but for case),
    // and "SER\2" (0x80000001 Active, 0x02000002 Failed) whose instance
    // name holds backslashes. Two controllers, the timers, the driver's
    // settings, two disks and an iSCSI adapter with two portals.
    void StandardWorld() {
        if (options_.driverClasses) {
            // SetLuns also fills MPIO_DISK_INFO, so the branch below is needed only when there is
            // no driver: MPIO is then present and reports zero drives.
            StandardLuns();
        } else if (options_.mpioClasses) {
            auto disk = New("MPIO_DISK_INFO");
            disk->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
            disk->Set("NumberDrives", Value::Int(0));
            disk->Set("DriveInfo", Objs({}));
            Set("MPIO_DISK_INFO", {disk});
        }
        // Without MPIO's classes this is skipped as a whole, so the disks, the physical media and
        // the iSCSI adapter are missing too, although their classes are registered.
        if (options_.mpioClasses) StandardHost();
    }
    void StandardLuns() {
        SetLuns({Lun(u"SER0", u"MPIO\\Disk&Ven_KORVEL\\1&0_0", {Path(0x02000000, 1), Path(0x03000000, 2)}),
                 Lun(u"ser0", u"MPIO\\Disk&Ven_KORVEL\\2&0_0", {Path(0x02000001, 1)}, 2),
                 Lun(u"SER\\2", u"MPIO\\Disk&Ven_KORVEL\\3&0_0", {Path(0x80000001, 1), Path(0x02000002, 3)}, 5)});
        // Stored through Set after SetLuns has returned and released the mutex.
        auto z = New("ZANTOR");
        z->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
        z->Set("DefaultLoadBalancePolicy", Value::Int(4));
        z->Set("ReservationKey", Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
        Set("ZANTOR", {z});
    }
    void StandardHost() {
        auto c1 = New("MPIO_CONTROLLER_INFO");
        c1->Set("IdentifierType", Value::Int(1));
        c1->Set("ControllerState", Value::Int(1));
        c1->Set("AssociatedDsm", Value::Str(u"Data Kaldo DSM"));
        auto c2 = New("MPIO_CONTROLLER_INFO");
        c2->Set("IdentifierType", Value::Int(2));
        c2->Set("ControllerState", Value::Int(3));
        c2->Set("AssociatedDsm", Value::Str(u"Microsoft DSM"));
        auto cc = New("MPIO_CONTROLLER_CONFIGURATION");
        cc->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
        cc->Set("NumberControllers", Value::Int(2));
        cc->Set("ControllerInfo", Objs({c1, c2}));
        Set("MPIO_CONTROLLER_CONFIGURATION", {cc});
        auto t = New("MPIO_TIMERS_COUNTERS");
        t->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
        // The value is 257 with a low byte of 1, so code that takes one byte and code that takes
        // the full 32 bits read different numbers.
        t->Set("PathVerifyEnabled", Value::Int(0x101));
        t->Set("PathVerificationPeriod", Value::Int(30));
        t->Set("PDORemovePeriod", Value::Int(20));
        t->Set("RetryCount", Value::Int(3));
        t->Set("RetryInterval", Value::Int(1));
        Set("MPIO_TIMERS_COUNTERS", {t});
        auto d1 = New("Win32_DiskDrive", "root\\cimv2");
        d1->Set("PNPDeviceID", Value::Str(u"MPIO\\DISK&VEN_KORVEL\\1"));
        d1->Set("Index", Value::Int(1));
        d1->Set("Size", Value::Int(10737418240ull));
        auto d2 = New("Win32_DiskDrive", "root\\cimv2");
        d2->Set("PNPDeviceID", Value::Str(u"MPIO\\DISK&VEN_KORVEL\\2"));
        d2->Set("Index", Value::Int(2));
        d2->Set("Size", Value::Int(2048));
        Set("Win32_DiskDrive", {d1, d2});
        // The tag ends in 1, like the Index of the first disk, and the serial is that of the first
        // standard LUN. The disk with index 2 has no media object, which covers a lookup that
        // finds nothing.
        auto m1 = New("Win32_PhysicalMedia", "root\\cimv2");
        m1->Set("SerialNumber", Value::Str(u"SER0"));
        m1->Set("Tag", Value::Str(u"\\\\.\\PHYSICALDRIVE1"));
        Set("Win32_PhysicalMedia", {m1});
        auto hba = New("MSiSCSI_HBAInformation");
        hba->Set("InstanceName", Value::Str(u"ROOT\\ISCSIPRT\\0000_0"));
        // The top bit is set, so the value turns negative if it passes through a signed 64-bit
        // integer, and a double cannot hold it exactly.
        hba->Set("UniqueAdapterId", Value::Int(0x8000000000000003ull));
        hba->Set("DriverName", Value::Str(u"msiscsi.sys"));
        hba->Set("VendorModel", Value::Str(u"Microsoft iSCSI Initiator"));
        Set("MSiSCSI_HBAInformation", {hba});
        auto ip4 = New("ISCSI_IP_Address");
        ip4->Set("Type", Value::Int(1));
        ip4->Set("IpV4Address", Value::Int(0x0A00000Bu));  // 11.0.0.10, lowest byte first
        // Each address sets only the field for its own type, and neither sets TextAddress, so a
        // reader has to choose by Type.
        auto ip6 = New("ISCSI_IP_Address");
        ip6->Set("Type", Value::Int(2));
        ip6->Set("IpV6Address", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x0c, 0x29, 0xff, 0xfe, 0x12, 0x34, 0x56}));
        auto p1 = New("MSiSCSI_PortalInfo");
        p1->Set("IPAddr", Value::Obj(ip4));
        p1->Set("Port", Value::Int(3260));
        auto p2 = New("MSiSCSI_PortalInfo");
        p2->Set("IPAddr", Value::Obj(ip6));
        p2->Set("Port", Value::Int(3261));
        auto portals = New("MSiSCSI_PortalInfoClass");
        portals->Set("InstanceName", Value::Str(u"ROOT\\ISCSIPRT\\0000_0"));
        portals->Set("PortalInfoCount", Value::Int(2));
        portals->Set("PortalInformation", Objs({p1, p2}));
        Set("MSiSCSI_PortalInfoClass", {portals});
    }

    // ---- the log
    std::filesystem::path LogFile() const { return folder_ / "MPIOlog.dat"; }
    // The log's lines without their time stamp ("MM/DD/YYYY hh:mm:ss ")
    // and without their CR LF.
    std::vector<std::string> LogLines() const {
        // Opened in binary so that the CR reaches the loop and is removed there. If the file does
        // not exist the stream reads nothing and the result is empty, not an error.
        std::ifstream in(LogFile(), std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && line.back() == '\r') line.pop_back();
            // The stamp takes 10 + 1 + 8 + 1 = 20 characters. A line of 20 or fewer is returned
            // whole, so a short line without a stamp is not lost.
            lines.push_back(line.size() > 20 ? line.substr(20) : line);
        }
        return lines;
    }
    // Matches a complete line after the stamp, not a part of one, and reads the file again on each
    // call, so it sees what has been logged up to now.
    bool Logged(const std::string& text) const {
        for (const auto& l : LogLines())
            if (l == text) return true;
        return false;
    }
    std::string LogText() const {
        std::ostringstream s;
        for (const auto& l : LogLines()) s << l << "\n";
        return s.str();
    }
    // Lets a test check only what is logged from here on. A missing file is no error.
    void ClearLog() {
        std::error_code ec;
        std::filesystem::remove(LogFile(), ec);
    }

    const std::filesystem::path& folder() const { return folder_; }

    kernel::TestHost host{"HOSTQ"};

private:
    WorldOptions options_;
    // Members are initialised in declaration order, so folder_ must stay above reg and win32,
    // which are constructed from it.
    std::filesystem::path folder_;

protected:
    registry::Registry reg;
    lab::HostWin32 win32;
    lab::HostOwner owner_;
    wmi::Service service;
    std::shared_ptr<FakeProvider> provider;
};

}  // namespace qtest
