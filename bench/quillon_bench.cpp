// ZantorGetAllDiskInfoEx against the WMI enumeration of the same objects
// alone, in the same run, both by a program through the channel's socket
// to a WMI service in this process (as labd serves it):
//   BM_Enumeration/luns/paths/batch  ExecQuery and Next in batches
//   BM_GetAllDiskInfo/luns/paths     the library's export, its list of
//                                    objects released after each call
// The kernel side builds the driver's blocks (1084 + 396 bytes a path) on
// each query, for both. quillon_run.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "channel/server.h"
#include "com/com.h"
#include "host/binding.h"
#include "kernel/kernel_state.h"
#include "platform/wmi/tests/kaldo_mof.h"
#include "quillon/quillon.h"
#include "registry/registry.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "wmi/service.h"

namespace {

// Stands in for the driver and makes up LUN blocks on demand. Each benchmark sets the two counts
// at the end of the class before its timed loop, and the next query uses them.
class GeneratedBlocks : public wmitest::FakeBlocks {
public:
    // Ignores the GUID, so a query for any class that gets here is answered with LUN blocks. The
    // output is cleared first, so instances left in the caller's vector do not add to the count.
    NTSTATUS QueryAllData(const GUID&, std::vector<kernel::WmiBlockInstance>* out) override {
        out->clear();
        out->reserve(luns);
        for (int i = 0; i < luns; ++i) {
            // Rebuilt for each LUN, so the cost of making the path records is paid inside every
            // timed query, as it is for both benchmarks.
            std::vector<std::vector<uint8_t>> p;
            for (int k = 0; k < paths; ++k)
                p.push_back(wmitest::PathRecord(static_cast<uint32_t>(0x02000000 + k), 0x02000001, 1, 2,
                                                static_cast<uint8_t>(i), u"fc0"));
            // For i = 3 the instance is named MPIO\Disk3_0 and its block is built with the text
            // SER3, so names and serials stay distinct within a query.
            out->push_back({u"MPIO\\Disk" + nt::Widen(std::to_string(i)) + u"_0",
                            wmitest::LunBlock(u"SER" + nt::Widen(std::to_string(i)), 4, p)});
        }
        return STATUS_SUCCESS;
    }
    int luns = 0, paths = 0;
};

// Holds the host, the WMI service and the channel server of the bench in one object. Members are
// built in the order they are declared, which the constructor's list relies on: folder before
// registry and win32, binding before service.
struct Lab {
    Lab() : kernel("bench"), folder(MakeFolder()), registry(folder), win32(folder, {}), service(&binding) {
        // The service already holds the binding's address, so the binding has to be filled in
        // before the server below can hand it to a connection.
        binding.name = "bench";
        binding.kernel = &kernel;
        binding.registry = &registry;
        owner.win32 = &win32;
        binding.owner = &owner;
        binding.wmiBlocks = &blocks;
        binding.wmi = &service;
        registry::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        com::WriteInprocServerKeys(registry, CLSID_WbemLocator, u"%SystemRoot%\\System32\\wbem\\wbemprox.dll");
        // Whatever host name a connection gives, it gets this one binding. The lambda keeps
        // `this`, so the Lab must stay at one address while the server runs.
        server = std::make_unique<channel::Server>((folder / "labd.sock").string(),
                                                   [this](const std::string&) { return &binding; });
        setenv("LAB_SOCKET", server->SocketPath().c_str(), 1);
        setenv("LAB_HOST", "bench", 1);
    }
    // The server goes first, while the binding it hands out and the folder with its socket still
    // exist. The error_code form of remove_all keeps a failed delete from throwing out of the
    // destructor.
    ~Lab() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    static std::filesystem::path MakeFolder() {
        // mkdtemp overwrites the six X's in place, so the string must be writable and holds the
        // real folder name afterwards.
        std::string t = (std::filesystem::temp_directory_path() / "quillonbench-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return t;
    }

    kernel::KernelState kernel;
    std::filesystem::path folder;
    registry::Registry registry;
    lab::HostWin32 win32;
    lab::HostOwner owner;
    GeneratedBlocks blocks;
    host::HostBinding binding;
    wmi::Service service;
    std::unique_ptr<channel::Server> server;
};

// Built on the first call and shared by both benchmarks, so set-up happens once and outside the
// timed loops.
Lab& TheLab() {
    static Lab lab;
    return lab;
}

void BM_Enumeration(benchmark::State& state) {
    Lab& lab = TheLab();
    lab.blocks.luns = static_cast<int>(state.range(0));
    lab.blocks.paths = static_cast<int>(state.range(1));
    const ULONG batch = static_cast<ULONG>(state.range(2));
    // The block that follows makes the COM pointers release their objects before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        com::ComPtr<IWbemLocator> locator;
        com::ComPtr<IWbemServices> services;
        BSTR ns = SysAllocString(u"root\\wmi"), lang = SysAllocString(u"WQL"),
             query = SysAllocString(u"SELECT * FROM ZANTOR_LUNINFO");
        // The || stops at the first failure, so ConnectServer is not called through an empty
        // locator.
        if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    locator.PutVoid())) ||
            FAILED(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put())))
            state.SkipWithError("cannot connect");
        std::vector<IWbemClassObject*> objects(batch);
        for (auto _ : state) {
            if (!services) break;
            com::ComPtr<IEnumWbemClassObject> e;
            // The query returns at once and the wait for objects falls in Next; both calls are in
            // the timed loop.
            services->ExecQuery(lang, query, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put());
            size_t total = 0;
            // A full batch returns WBEM_S_NO_ERROR, a short one ends the loop. With 128 LUNs and a
            // batch of 64, Next runs three times: 64, 64, then 0.
            for (;;) {
                ULONG n = 0;
                HRESULT hr = e->Next(static_cast<LONG>(WBEM_INFINITE), batch, objects.data(), &n);
                // Next passes a reference with each pointer. It is given up here, before the next
                // batch overwrites the slots.
                for (ULONG i = 0; i < n; ++i) objects[i]->Release();
                total += n;
                if (hr != WBEM_S_NO_ERROR) break;
            }
            if (total != static_cast<size_t>(state.range(0))) state.SkipWithError("missing objects");
        }
        SysFreeString(ns);
        SysFreeString(lang);
        SysFreeString(query);
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetAllDiskInfo(benchmark::State& state) {
    Lab& lab = TheLab();
    lab.blocks.luns = static_cast<int>(state.range(0));
    lab.blocks.paths = static_cast<int>(state.range(1));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Done once before the loop, so the figure covers the export and not the connecting.
    DSMInitialize(0);  // the bench's host has no MPIO classes: the count fails, the connection stays
    for (auto _ : state) {
        WmiObjectList list;
        LONG count = 0;
        if (ZantorGetAllDiskInfoEx(list, count) != 0 || count != state.range(0)) state.SkipWithError("export failed");
        // The list holds plain pointers, so dropping it would leave the objects' references
        // behind.
        for (auto* o : list) o->Release();
    }
    DSMUninitialize();
    CoUninitialize();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Four LUN counts, two path counts and two batch sizes make 16 runs. Real time is used because the
// calling thread's CPU time leaves out its waits for the server.
BENCHMARK(BM_Enumeration)->ArgsProduct({{128, 256, 512, 1024}, {2, 8}, {1, 64}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetAllDiskInfo)->ArgsProduct({{128, 256, 512, 1024}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
