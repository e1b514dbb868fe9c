// The WMI service of one simulated host: its namespaces, its class
// repository and its providers. It lives in labd beside the host's registry
// and event log; programs reach it through the "wmi.*" channel calls
// (RegisterCalls) and the client interfaces of wbemcli.h.
//
// Namespaces: root\wmi, root\cimv2 and root\default. A class comes from one
// of three places, looked up in this order:
//  1. the kernel: the MOF texts kernel providers registered (WmiBlocks of the
//     host binding) appear in root\wmi; a class with a guid qualifier is
//     answered from the provider's data blocks, decoded with the class;
//  2. a provider the lab added for a namespace (the host's disks in
//     root\cimv2, the iSCSI initiator's classes in root\wmi);
//  3. classes compiled into a namespace (IMofCompiler); they have no
//     instances.
// Enumerations keep a cursor here, so that a client's batch is one call;
// a cursor idle for kIdleLimit, or beyond kMaxEnumerations, is dropped, so
// clients that go away leave nothing that grows.
//
// Remote callers: a program of another lab host may connect when this
// host's remote-caller list allows its host. The default allows every host
// of the lab (every host the peer lookup knows); SetRemoteCallers narrows
// it to a list of host names, or to none. A refused caller gets
// WBEM_E_ACCESS_DENIED on every call.
//
// Results are HRESULTs (wbemerr.h); nothing here throws to its callers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/binding.h"
#include "wmi/block_codec.h"
#include "wmi/mof.h"
#include "wmi/schema.h"
#include "wmi/wbemerr.h"
#include "wmi/wire.h"
#include "wmi/wql.h"

namespace kernel { class WmiBlocks; }

namespace wmi {

// Classes the lab answers from its own model. Called on the caller's
// thread, bound to the host, with no lock of the service held.
class Provider {
public:
    virtual ~Provider() = default;
    // Every instance of `cls`.
    virtual HRESULT Enumerate(const ClassPtr& cls, std::vector<ObjectPtr>* out) = 0;
    virtual HRESULT Put(const Object& /*instance*/) { return WBEM_E_NOT_SUPPORTED; }
    virtual HRESULT ExecMethod(const ClassPtr& /*cls*/, const ObjectPtr& /*instance*/, const Method& /*m*/,
                               const ObjectPtr& /*in*/, ObjectPtr* /*out*/) {
        return WBEM_E_NOT_SUPPORTED;
    }
};

// One enumerated object: decoded, or a kernel block still to decode.
struct Item {
    ObjectPtr object;
    ClassPtr cls;
    std::u16string instanceName;
    std::vector<uint8_t> block;

    Json ToJson() &&;
};

class Service {
public:
    static constexpr auto kIdleLimit = std::chrono::minutes(10);
    static constexpr size_t kMaxEnumerations = 256;

    // `binding` is the host's; its wmiBlocks (null while the host is down)
    // are read at each call.
    explicit Service(host::HostBinding* binding);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& HostName() const { return binding_->name; }

    // ---- set up by the lab
    // Compiles `mof` into `ns` and answers its classes through `provider`.
    // False (with the parser's error) when the text does not parse.
    bool AddProvider(const std::string& ns, std::string_view mof, std::shared_ptr<Provider> provider, MofError* error = nullptr);
    using PeerLookup = std::function<Service*(const std::string& host)>;
    void SetPeers(PeerLookup lookup);
    // nullopt: every host of the lab; otherwise only the named hosts.
    void SetRemoteCallers(std::optional<std::set<std::string>> hosts);
    // The service a caller of host `caller` reaches at `server` ("" or "."
    // or the caller's own host name: this one). Null with *hr set when the
    // server is unknown (RPC server unavailable) or refuses the caller.
    Service* Route(const std::string& caller, const std::string& server, HRESULT* hr);
    bool AllowsRemote(const std::string& caller) const;

    // The host is taking its kernel down: waits for the calls that are in
    // its providers and keeps new ones out while the caller holds the
    // result, in which it clears the binding's wmiBlocks.
    std::unique_lock<std::shared_mutex> HoldKernel();

    // ---- faults, for tests
    // Every enumeration of `className` (a query or a class enumeration, in
    // any namespace) gives its first `after` objects and then ends with
    // `hr` in place of its own end: WBEM_S_TIMEDOUT (the wait ran out) or a
    // failure such as WBEM_E_PROVIDER_FAILURE. A batch that holds objects
    // comes whole; the injected end comes with the next call. Until
    // cleared.
    void InjectEnumerationEnd(const std::string& className, uint32_t after, HRESULT hr);
    // Every call on the namespace ("root\cimv2") fails with `hr`.
    void InjectNamespaceFailure(const std::string& ns, HRESULT hr);
    void ClearInjections();

    // ---- the calls
    HRESULT CheckNamespace(const std::string& ns) const;
    HRESULT Compile(const std::string& ns, std::string_view mof, MofError* error);
    HRESULT GetClass(const std::string& ns, std::string_view name, ClassPtr* out);
    // Starts an enumeration of a query (`wql`) or of a class (`className`).
    // Errors of the class are held for the first Next when `deferErrors`
    // (WBEM_FLAG_RETURN_IMMEDIATELY), else returned here.
    HRESULT ExecQuery(const std::string& ns, const std::string& wql, bool deferErrors, uint64_t* id);
    HRESULT CreateInstanceEnum(const std::string& ns, const std::string& className, bool deferErrors, uint64_t* id);
    // Up to `count` objects, waiting at most `timeoutMs` (WBEM_INFINITE:
    // without limit) for them: WBEM_S_NO_ERROR with `count` objects,
    // WBEM_S_FALSE with fewer at the end, WBEM_S_TIMEDOUT with fewer when
    // the time ran out, or the enumeration's error.
    HRESULT Next(uint64_t id, uint32_t count, uint32_t timeoutMs, std::vector<Item>* out);
    void CloseEnum(uint64_t id);
    size_t OpenEnumerations() const;
    // Drops the enumerations idle for longer than `idle` (each new
    // enumeration does this with kIdleLimit).
    void DropIdleEnumerations(std::chrono::steady_clock::duration idle);
    HRESULT GetObject(const std::string& ns, const std::string& path, Item* out);
    HRESULT PutInstance(const std::string& ns, const Object& instance);
    HRESULT ExecMethod(const std::string& ns, const std::string& path, const std::string& method, const ObjectPtr& in,
                       ObjectPtr* out);

private:
    struct Enumeration;
    struct ClassSource;
    struct KernelMof {
        std::string text;
        std::vector<ClassPtr> classes;
    };

    kernel::WmiBlocks* Blocks() const;
    // Finds a class of a namespace; sets *provider for a lab provider's class.
    ClassPtr FindClass(const std::string& ns, std::string_view name, std::shared_ptr<Provider>* provider, bool* kernel);
    ClassResolver Resolver(const std::string& ns);
    void RefreshKernelClasses();
    HRESULT Produce(const std::string& ns, const std::string& className, const std::optional<WqlQuery>& q,
                    std::vector<Item>* out);
    HRESULT StartEnumeration(const std::string& ns, std::string className, std::optional<WqlQuery> q,
                             bool deferErrors, uint64_t* id);
    std::shared_ptr<Enumeration> TakeEnumeration(uint64_t id);
    void Reap(std::chrono::steady_clock::duration idle);

    host::HostBinding* binding_;
    // Held shared around every use of the kernel's providers (before mu_).
    std::shared_mutex kernelMu_;
    mutable std::mutex mu_;
    std::map<std::string, std::map<std::string, ClassPtr>> compiled_;  // ns -> lower-case name -> class
    struct Provided {
        ClassPtr cls;
        std::shared_ptr<Provider> provider;
    };
    std::map<std::string, std::map<std::string, Provided>> provided_;
    std::map<std::u16string, KernelMof> kernelMofs_;  // by resource name
    std::map<std::string, ClassPtr> kernelClasses_;     // lower-case name -> class
    PeerLookup peers_;
    std::optional<std::set<std::string>> remoteCallers_;
    std::map<uint64_t, std::shared_ptr<Enumeration>> enums_;
    struct InjectedEnd {
        uint32_t after;
        HRESULT hr;
    };
    std::map<std::string, InjectedEnd> injected_;  // lower-case class name
    std::map<std::string, HRESULT> refused_;       // normalized namespace
    uint64_t nextEnum_ = 1;
};

// Registers the "wmi.*" handlers with the channel (labd, and tests that
// run hosts in process).
void RegisterCalls();

// "Class", "Class.Key=\"text\"", "Class.Key=123" or "Class=@".
struct ObjectPath {
    std::string className;
    std::string key;  // empty: no key
    std::variant<std::u16string, int64_t> value;
    bool singleton = false;
};
std::optional<ObjectPath> ParseObjectPath(std::string_view path);

}  // namespace wmi
