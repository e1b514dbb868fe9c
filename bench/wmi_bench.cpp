// Enumerating ZANTOR_LUNINFO from a program, against the floor of building
// and decoding the same blocks in process, in the same run:
//   BM_Floor/luns/paths           the kernel side's blocks built and each
//                                 decoded with the class (per LUN: items)
//   BM_Program/luns/paths/batch   a program's ExecQuery and Next in batches
//                                 of `batch`, through the channel's Unix
//                                 socket to a server in this process (as
//                                 labd serves it), objects decoded into
//                                 IWbemClassObjects
// The kernel side is a stand-in provider that builds blocks of the driver's
// layout (1084 + 396 bytes a path) on each query, so that both figures pay
// for building them; run wmi_run.sh for the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "channel/server.h"
#include "com/com.h"
#include "host/binding.h"
#include "kernel/kernel_state.h"
#include "platform/wmi/tests/kaldo_mof.h"
#include "registry/registry.h"
#include "wmi/mof.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"

namespace {

// Builds `luns` LUN blocks with `paths` paths each on every query.
class GeneratedBlocks : public wmitest::FakeBlocks {
public:
    // Called directly by BM_Floor and through the service by BM_Program, so both pay the same cost
    // of building. The GUID is not looked at.
    NTSTATUS QueryAllData(const GUID&, std::vector<kernel::WmiBlockInstance>* out) override {
        out->clear();
        out->reserve(luns);
        for (int i = 0; i < luns; ++i) {
            std::vector<std::vector<uint8_t>> p;
            // Reserved to keep vector growth out of the figures. With 8 paths, the records go in
            // without a reallocation.
            p.reserve(static_cast<size_t>(paths));
            for (int k = 0; k < paths; ++k)
                p.push_back(wmitest::PathRecord(static_cast<uint32_t>(0x02000000 + k), 0x02000001, 1, 2,
                                                static_cast<uint8_t>(i), u"fc0"));
            // The block is complete once made, with its paths inside, so `p` can be dropped at the
            // end of each turn.
            out->push_back({u"MPIO\\Disk" + nt::Widen(std::to_string(i)) + u"_0",
                            wmitest::LunBlock(u"SER" + nt::Widen(std::to_string(i)), 4, p)});
        }
        // Zero LUNs is a success with an empty list, not an error.
        return STATUS_SUCCESS;
    }
    // Set by a benchmark before its loop and read on each query, so one object serves all the
    // argument sets.
    int luns = 0, paths = 0;
};

// The host side of the bench: a registry in a temporary folder, the generated blocks, and a WMI
// service behind a socket server. The objects point at one another through the binding, so a Lab
// cannot be copied or moved without breaking them.
struct Lab {
    // The service takes the address of the binding, which is declared before it and so already
    // exists; its fields are filled in here, before the server starts.
    Lab() : kernel("bench"), folder(MakeFolder()), registry(folder), service(&binding) {
        binding.name = "bench";
        binding.kernel = &kernel;
        binding.registry = &registry;
        binding.wmiBlocks = &blocks;
        binding.wmi = &service;
        registry::RegisterCalls();
        wmi::RegisterCalls();
        // Gives CoCreateInstance the registry entry it needs to find the locator's class.
        com::WriteInprocServerKeys(registry, CLSID_WbemLocator, u"%SystemRoot%\\System32\\wbem\\wbemprox.dll");
        server = std::make_unique<channel::Server>((folder / "labd.sock").string(),
                                                   [this](const std::string&) { return &binding; });
        // The last argument replaces values inherited from the shell, so that the run uses this
        // server and not another one.
        setenv("LAB_SOCKET", server->SocketPath().c_str(), 1);
        setenv("LAB_HOST", "bench", 1);
    }
    // Stops the server before deleting the folder that holds its socket. Errors from the delete
    // are dropped, as a destructor must not throw.
    ~Lab() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    static std::filesystem::path MakeFolder() {
        // The X's are a pattern that mkdtemp fills in, so two runs at once get separate folders.
        std::string t = (std::filesystem::temp_directory_path() / "wmibench-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return t;
    }

    kernel::KernelState kernel;
    std::filesystem::path folder;
    registry::Registry registry;
    GeneratedBlocks blocks;
    host::HostBinding binding;
    wmi::Service service;
    std::unique_ptr<channel::Server> server;
};

// A function-local static: it is made on first use and destroyed at exit, after the benchmarks
// have run.
Lab& TheLab() {
    static Lab lab;
    return lab;
}

// Measures building and decoding alone, with no COM, query or socket, so that the program's time
// can be set against it. The class is parsed before the loop and is not part of the figure.
void BM_Floor(benchmark::State& state) {
    Lab& lab = TheLab();
    lab.blocks.luns = static_cast<int>(state.range(0));
    lab.blocks.paths = static_cast<int>(state.range(1));
    auto r = wmi::ParseMof(wmitest::kKaldoMof, "root\\wmi");
    std::vector<wmi::ClassPtr> classes;
    // Each class is moved out of the parse result into a shared const object, the form in which
    // the resolver and the decoder hold classes.
    for (auto& c : r.classes) classes.push_back(std::make_shared<const wmi::Class>(std::move(c)));
    // Looks a class up by name without regard to case and gives null for an unknown one. It refers
    // to `classes`, which therefore has to outlive the loop.
    wmi::ClassResolver resolve = [&](std::string_view n) -> wmi::ClassPtr {
        for (const auto& c : classes)
            if (wmi::EqualNoCase(c->name, n)) return c;
        return nullptr;
    };
    const wmi::ClassPtr lun = resolve("ZANTOR_LUNINFO");
    // The MOF text has to define this class with a GUID, since both the class and the GUID are
    // dereferenced here.
    const GUID guid = *lun->Guid();
    for (auto _ : state) {
        // A new vector each time, so every iteration pays for its allocations as a query does.
        std::vector<kernel::WmiBlockInstance> instances;
        lab.blocks.QueryAllData(guid, &instances);
        for (auto& i : instances) {
            // One object per LUN, dropped at the end of the turn, so memory does not build up over
            // a run.
            wmi::ObjectPtr o;
            if (!wmi::DecodeBlock(*lun, lun, i.data, resolve, i.instanceName, &o, nullptr))
                state.SkipWithError("decode failed");
            // Makes the decoded object count as used, so the compiler cannot leave out the work
            // that produced it.
            benchmark::DoNotOptimize(o);
        }
    }
    // Items are LUNs: 10 iterations over 128 LUNs count as 1280, which makes rows of different
    // sizes comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Connects once, then times a whole enumeration per iteration: the query, the batches, and the
// release of each object.
void BM_Program(benchmark::State& state) {
    Lab& lab = TheLab();
    lab.blocks.luns = static_cast<int>(state.range(0));
    lab.blocks.paths = static_cast<int>(state.range(1));
    const ULONG batch = static_cast<ULONG>(state.range(2));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        com::ComPtr<IWbemLocator> locator;
        com::ComPtr<IWbemServices> services;
        BSTR ns = SysAllocString(u"root\\wmi"), lang = SysAllocString(u"WQL"),
             query = SysAllocString(u"SELECT * FROM ZANTOR_LUNINFO");
        if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    locator.PutVoid())) ||
            FAILED(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put())))
            state.SkipWithError("cannot connect");
        std::vector<IWbemClassObject*> objects(batch);
        for (auto _ : state) {
            // Without a connection there is no pointer to call through, so the loop is left at
            // once.
            if (!services) break;
            com::ComPtr<IEnumWbemClassObject> e;
            services->ExecQuery(lang, query, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put());
            size_t total = 0;
            for (;;) {
                ULONG n = 0;
                HRESULT hr = e->Next(static_cast<LONG>(WBEM_INFINITE), batch, objects.data(), &n);
                for (ULONG i = 0; i < n; ++i) objects[i]->Release();
                total += n;
                // Anything but a full batch ends the enumeration, an error included. With 128 LUNs
                // and a batch of 256, the first Next returns 128 objects and is also the last.
                if (hr != WBEM_S_NO_ERROR) break;
            }
            // Catches an enumeration cut short by an error, which would otherwise show up as a
            // fast run.
            if (total != static_cast<size_t>(state.range(0))) state.SkipWithError("missing objects");
        }
        SysFreeString(ns);
        SysFreeString(lang);
        SysFreeString(query);
    }
    // Comes after the inner block, whose end releases the locator and the services pointer.
    CoUninitialize();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Floor)->ArgsProduct({{128, 1024}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
// Two LUN counts, two path counts and four batch sizes make 16 runs. The LUN and path values are
// those of the floor, so each run has a floor row to divide by.
BENCHMARK(BM_Program)->ArgsProduct({{128, 1024}, {2, 8}, {1, 16, 64, 256}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
