// The WMI service of a host: class lookup, enumerations, objects and methods.

#include "wmi/service.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "kernel/wmi_blocks.h"

namespace wmi {

namespace {

// Answers WMI requests for one host by finding a class among kernel, provider and compiled classes
// and sending the work to the kernel's data blocks or to a provider. Queries and instance
// enumerations run on a producer thread that fills an Enumeration, which callers then drain by id
// through Next. The maps of classes, enumerations and injected results are shared under mu_, while
// kernelMu_ guards the kernel blocks. When both are needed, kernelMu_ is taken before mu_. An
// Enumeration must be destroyed without mu_ held, because its destructor joins a thread that takes
// mu_ itself.
const char* const kNamespaces[] = {"root\\wmi", "root\\cimv2", "root\\default"};

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

bool EqualNoCase16(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A provider's own failure keeps its WMI code; anything else is the
// provider failing.
HRESULT ProviderResult(HRESULT hr) {
    if (SUCCEEDED(hr)) return hr;
    // Only the upper 16 bits are compared, so 0x80041002 passes through while 0x80070005 becomes
    // WBEM_E_PROVIDER_FAILURE.
    return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80040000u ? hr : WBEM_E_PROVIDER_FAILURE;
}

// Kernel statuses without a case of their own end up as WBEM_E_PROVIDER_FAILURE. An unknown item
// id becomes an invalid method because ExecMethod passes the method id down to the kernel blocks.
HRESULT FromStatus(NTSTATUS s) {
    if (NT_SUCCESS(s)) return WBEM_S_NO_ERROR;
    if (s == STATUS_WMI_INSTANCE_NOT_FOUND || s == STATUS_WMI_GUID_NOT_FOUND) return WBEM_E_NOT_FOUND;
    if (s == STATUS_WMI_ITEMID_NOT_FOUND) return WBEM_E_INVALID_METHOD;
    if (s == STATUS_INVALID_PARAMETER || s == STATUS_BUFFER_TOO_SMALL || s == STATUS_INFO_LENGTH_MISMATCH)
        return WBEM_E_INVALID_PARAMETER;
    if (s == STATUS_WMI_READ_ONLY || s == STATUS_ACCESS_DENIED) return WBEM_E_ACCESS_DENIED;
    return WBEM_E_PROVIDER_FAILURE;
}

// Whether a value matches a WHERE literal (strings without regard to case,
// as WQL compares them).
bool Matches(const Property& p, const Value& v, const WqlQuery::Condition& c) {
    if (p.array) return false;
    if (auto* lit = std::get_if<std::u16string>(&c.literal)) {
        auto* s = std::get_if<std::u16string>(&v.v);
        return s && EqualNoCase16(*s, *lit);
    }
    // The literal is a string or an integer, and the string case has returned above, so this
    // std::get cannot throw.
    const int64_t n = std::get<int64_t>(c.literal);
    // A nonzero literal stands for true, so both 1 and 5 match a true property.
    if (auto* b = std::get_if<bool>(&v.v)) return (n != 0) == *b;
    auto* i = std::get_if<uint64_t>(&v.v);
    if (!i) return false;
    // Integers are held as 64 unsigned bits. For a signed property they are read back as signed,
    // so a stored 0xFFFFFFFFFFFFFFFF equals the literal -1.
    if (IsSigned(p.type)) return static_cast<int64_t>(*i) == n;
    // The sign test comes first; without it, -1 would convert to the largest uint64 value and
    // match that number.
    return n >= 0 && *i == static_cast<uint64_t>(n);
}

// Whether a literal can be compared with a property at all.
bool Comparable(const Property& p, const WqlQuery::Condition& c) {
    if (p.array || p.type == CimType::Object) return false;
    const bool text = p.type == CimType::String || p.type == CimType::DateTime || p.type == CimType::Reference;
    return text == std::holds_alternative<std::u16string>(c.literal);
}

bool KeyMatches(const Object& o, const ObjectPath& path) {
    const Value* v = o.Get(path.key);
    if (!v) return false;
    // Get has just found this property, so the index cannot be -1.
    const int i = o.cls->PropertyIndex(path.key);
    return Matches(o.cls->properties[static_cast<size_t>(i)], *v, {path.key, path.value});
}

}  // namespace

// An item holds either a decoded object or a raw block with its class and instance name. The
// object wins when present; otherwise the block is turned to JSON only now.
Json Item::ToJson() && {
    if (object) return ObjectToJson(*object);
    return BlockObjectToJson(cls->name, instanceName, block);
}

// State shared by one producer thread and the callers of Next. The mutex guards the fields that
// both sides touch, and done is set together with the last items and the result.
struct Service::Enumeration {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool done = false;
    HRESULT result = WBEM_S_NO_ERROR;
    bool injected = false;  // `result` is a test's injected end
    std::chrono::steady_clock::time_point lastUse = std::chrono::steady_clock::now();
    std::thread producer;

    // The producer works through a plain pointer to this object, so the object may not go away
    // before the thread ends. Whoever drops the last reference waits here and must hold neither
    // mu_ nor an exclusive kernelMu_, since the producer may need both.
    ~Enumeration() {
        if (producer.joinable()) producer.join();
    }
};

Service::Service(host::HostBinding* binding) : binding_(binding) {}

Service::~Service() {
    // The enumerations are moved out under the lock and destroyed when this local goes out of
    // scope, after the lock is released. Their producers are thus joined while the mutexes and
    // maps they use still exist.
    std::map<uint64_t, std::shared_ptr<Enumeration>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(enums_);
    }
}

kernel::WmiBlocks* Service::Blocks() const { return binding_ ? binding_->wmiBlocks : nullptr; }

// Keeps kernel queries out for as long as the caller holds the lock. That thread must not call
// methods that read the kernel blocks, such as GetClass or ExecQuery, because they take kernelMu_
// themselves and would block.
std::unique_lock<std::shared_mutex> Service::HoldKernel() { return std::unique_lock<std::shared_mutex>(kernelMu_); }

// Parsing is finished before the lock is taken, so a MOF with an error registers nothing. A class
// with the same name in that namespace is replaced, along with its provider.
bool Service::AddProvider(const std::string& ns, std::string_view mof, std::shared_ptr<Provider> provider, MofError* error) {
    const std::string n = NormalizeNamespace(ns);
    MofResult r = ParseMof(mof, n);
    if (!r.ok) {
        if (error) *error = r.error;
        return false;
    }
    std::lock_guard lock(mu_);
    for (auto& c : r.classes) {
        // The namespace passed in overrides one the MOF text may have set.
        c.ns = n;
        // The key must be taken before the class is moved into its shared pointer.
        const std::string key = Lower(c.name);
        provided_[n][key] = {std::make_shared<const Class>(std::move(c)), provider};
    }
    return true;
}

void Service::SetPeers(PeerLookup lookup) {
    std::lock_guard lock(mu_);
    peers_ = std::move(lookup);
}

// Without a value the peer lookup decides who may call. An empty set is different: it refuses each
// remote caller.
void Service::SetRemoteCallers(std::optional<std::set<std::string>> hosts) {
    std::lock_guard lock(mu_);
    remoteCallers_ = std::move(hosts);
}

bool Service::AllowsRemote(const std::string& caller) const {
    PeerLookup peers;
    {
        std::lock_guard lock(mu_);
        if (remoteCallers_) {
            for (const auto& h : *remoteCallers_)
                if (EqualNoCase(h, caller)) return true;
            return false;
        }
        // The lookup is copied so that it can run after mu_ is released; it is foreign code and
        // could call back into this service.
        peers = peers_;
    }
    // By default: the lab's own hosts.
    return peers && peers(caller) != nullptr;
}

// Picks the service that should handle a request. An empty name, ".", this host's name and
// "localhost" stay here without a permission check, and other names go through the peer lookup. On
// failure it returns null and sets the reason.
Service* Service::Route(const std::string& caller, const std::string& server, HRESULT* hr) {
    *hr = WBEM_S_NO_ERROR;
    if (server.empty() || server == "." || EqualNoCase(server, HostName()) || EqualNoCase(server, "localhost")) return this;
    PeerLookup peers;
    {
        std::lock_guard lock(mu_);
        peers = peers_;
    }
    Service* target = peers ? peers(server) : nullptr;
    if (target == nullptr) {
        *hr = HResult(0x800706BAu);  // RPC_S_SERVER_UNAVAILABLE
        return nullptr;
    }
    // The target decides whether the caller may enter, by its own settings rather than this
    // service's.
    if (!target->AllowsRemote(caller)) {
        *hr = WBEM_E_ACCESS_DENIED;
        return nullptr;
    }
    return target;
}

// Injected results are looked up before the fixed list, so they also cover a namespace that would
// otherwise be accepted.
HRESULT Service::CheckNamespace(const std::string& ns) const {
    const std::string n = NormalizeNamespace(ns);
    {
        std::lock_guard lock(mu_);
        auto it = refused_.find(n);
        if (it != refused_.end()) return it->second;
    }
    for (const char* k : kNamespaces)
        if (n == k) return WBEM_S_NO_ERROR;
    return WBEM_E_INVALID_NAMESPACE;
}

HRESULT Service::Compile(const std::string& ns, std::string_view mof, MofError* error) {
    const std::string target = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(target))) return WBEM_E_INVALID_NAMESPACE;
    MofResult r = ParseMof(mof, target);
    if (!r.ok) {
        if (error) *error = r.error;
        return WBEM_E_INVALID_SYNTAX;
    }
    // Classes can name a namespace of their own, so each one is checked. This is done before the
    // first is stored, which makes the compile all or nothing, and before mu_ is taken, because
    // CheckNamespace takes it too.
    for (const auto& c : r.classes)
        if (FAILED(CheckNamespace(c.ns))) return WBEM_E_INVALID_NAMESPACE;
    std::lock_guard lock(mu_);
    for (auto& c : r.classes) {
        // Both strings are copied out first because the next line moves the class away.
        const std::string n = c.ns, key = Lower(c.name);
        compiled_[n][key] = std::make_shared<const Class>(std::move(c));
    }
    return WBEM_S_NO_ERROR;
}

// Brings the kernel classes in line with the MOF resources that the kernel blocks offer now.
// Callers run it before FindClass, which only reads the map built here. Without kernel blocks the
// list is empty and the old classes disappear.
void Service::RefreshKernelClasses() {
    std::vector<kernel::WmiMofResource> mofs;
    {
        // The resources are copied out and this lock is released before mu_ is taken, so parsing
        // below does not hold up the kernel blocks.
        std::shared_lock kernelLock(kernelMu_);
        if (kernel::WmiBlocks* blocks = Blocks()) mofs = blocks->MofResources();
    }
    std::lock_guard lock(mu_);
    std::map<std::u16string, KernelMof> next;
    for (auto& m : mofs) {
        auto it = kernelMofs_.find(m.resourceName);
        // Unchanged text keeps its parsed classes, so ClassPtr values already handed out stay the
        // current ones and the MOF is not parsed again.
        if (it != kernelMofs_.end() && it->second.text == m.text) {
            next.emplace(m.resourceName, std::move(it->second));
            continue;
        }
        KernelMof k;
        MofResult r = ParseMof(m.text, "root\\wmi");
        // A resource that does not parse gives no classes; the provider's
        // queries then meet WBEM_E_INVALID_CLASS as on a host without it.
        if (r.ok) {
            for (auto& c : r.classes) {
                c.ns = "root\\wmi";
                k.classes.push_back(std::make_shared<const Class>(std::move(c)));
            }
        }
        k.text = std::move(m.text);
        next.emplace(m.resourceName, std::move(k));
    }
    kernelMofs_.swap(next);
    kernelClasses_.clear();
    // Resources are visited in name order and emplace does not overwrite. If resources "A" and "B"
    // both declare a class, the one from "A" is used.
    for (const auto& [name, k] : kernelMofs_)
        for (const auto& c : k.classes) kernelClasses_.emplace(Lower(c->name), c);
}

// Searches kernel classes, then provider classes, then compiled ones, and the first hit hides the
// later ones. The namespace must already be normalized because it is compared as it stands. For a
// compiled class both outputs stay cleared, which tells callers that nothing serves its instances.
ClassPtr Service::FindClass(const std::string& ns, std::string_view name, std::shared_ptr<Provider>* provider,
                            bool* kernel) {
    const std::string key = Lower(name);
    if (provider) provider->reset();
    if (kernel) *kernel = false;
    std::lock_guard lock(mu_);
    if (ns == "root\\wmi") {
        if (auto it = kernelClasses_.find(key); it != kernelClasses_.end()) {
            if (kernel) *kernel = true;
            return it->second;
        }
    }
    if (auto n = provided_.find(ns); n != provided_.end()) {
        if (auto it = n->second.find(key); it != n->second.end()) {
            if (provider) *provider = it->second.provider;
            return it->second.cls;
        }
    }
    if (auto n = compiled_.find(ns); n != compiled_.end())
        if (auto it = n->second.find(key); it != n->second.end()) return it->second;
    return nullptr;
}

ClassResolver Service::Resolver(const std::string& ns) {
    // The resolver keeps a plain pointer to this service and must not outlive it. Each call takes
    // mu_, so it may not be used while that lock is held.
    return [this, ns](std::string_view name) { return FindClass(ns, name, nullptr, nullptr); };
}

HRESULT Service::GetClass(const std::string& ns, std::string_view name, ClassPtr* out) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    RefreshKernelClasses();
    *out = FindClass(n, name, nullptr, nullptr);
    return *out ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
}

// Gathers the instances of a class that pass the WHERE condition. It runs on the producer thread
// and looks the class up again, since the check in StartEnumeration may have been skipped or be
// out of date. On failure, items gathered so far can remain in the output.
HRESULT Service::Produce(const std::string& ns, const std::string& className, const std::optional<WqlQuery>& q,
                         std::vector<Item>* out) {
    std::shared_ptr<Provider> provider;
    bool kernel = false;
    ClassPtr cls = FindClass(ns, className, &provider, &kernel);
    if (!cls) return WBEM_E_INVALID_CLASS;
    const WqlQuery::Condition* where = q && q->where ? &*q->where : nullptr;
    int whereIndex = -1;
    if (where) {
        whereIndex = cls->PropertyIndex(where->property);
        if (whereIndex < 0 || !Comparable(cls->properties[static_cast<size_t>(whereIndex)], *where))
            return WBEM_E_INVALID_QUERY;
    }
    const Property* whereProp = where ? &cls->properties[static_cast<size_t>(whereIndex)] : nullptr;
    if (kernel) {
        auto guid = cls->Guid();
        std::shared_lock kernelLock(kernelMu_);
        kernel::WmiBlocks* blocks = Blocks();
        if (!guid || !blocks) return WBEM_S_NO_ERROR;  // declared only: no instances
        std::vector<kernel::WmiBlockInstance> instances;
        NTSTATUS s = blocks->QueryAllData(*guid, &instances);
        // A GUID that no one has registered counts as a class without instances, not as an error.
        if (s == STATUS_WMI_GUID_NOT_FOUND) return WBEM_S_NO_ERROR;
        if (!NT_SUCCESS(s)) return WBEM_E_PROVIDER_FAILURE;
        const ClassResolver resolve = Resolver(ns);
        for (auto& inst : instances) {
            // Blocks are decoded here only to test the condition. The raw block is what goes into
            // the item, so a query without WHERE does no decoding at all.
            if (where) {
                ObjectPtr o;
                if (!DecodeBlock(*cls, cls, inst.data, resolve, inst.instanceName, &o, nullptr))
                    return WBEM_E_PROVIDER_FAILURE;
                if (!Matches(*whereProp, o->values[static_cast<size_t>(whereIndex)], *where)) continue;
            }
            out->push_back(Item{nullptr, cls, std::move(inst.instanceName), std::move(inst.data)});
        }
        return WBEM_S_NO_ERROR;
    }
    if (provider) {
        std::vector<ObjectPtr> objects;
        HRESULT hr = ProviderResult(provider->Enumerate(cls, &objects));
        if (FAILED(hr)) return hr;
        for (auto& o : objects) {
            // The object must share this very class pointer, not just its name, because whereIndex
            // was worked out from this class's property order.
            if (!o || o->cls.get() != cls.get()) return WBEM_E_PROVIDER_FAILURE;
            if (where && !Matches(*whereProp, o->values[static_cast<size_t>(whereIndex)], *where)) continue;
            out->push_back(Item{std::move(o), nullptr, {}, {}});
        }
    }
    return WBEM_S_NO_ERROR;
}

// Removes enumerations that have been idle for the limit, then the least recently used ones until
// the count is below kMaxEnumerations, which leaves room for a new one. With a maximum of 8 and 8
// still open, one is dropped even if it is not idle.
void Service::Reap(std::chrono::steady_clock::duration idleLimit) {
    // Declared outside the locked block so that the entries are destroyed after mu_ is released.
    // Joining a producer under mu_ would deadlock when that producer asks for the same lock.
    std::vector<std::shared_ptr<Enumeration>> dead;
    {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = enums_.begin(); it != enums_.end();) {
            bool idle;
            {
                // The enumeration's mutex is taken while mu_ is held. Code elsewhere must keep
                // that order and not ask for mu_ while holding an enumeration's mutex.
                std::lock_guard el(it->second->mu);
                idle = now - it->second->lastUse >= idleLimit;
            }
            if (idle) {
                dead.push_back(std::move(it->second));
                it = enums_.erase(it);
            } else {
                ++it;
            }
        }
        while (enums_.size() >= kMaxEnumerations) {
            auto oldest = enums_.end();
            std::chrono::steady_clock::time_point oldestUse;
            for (auto it = enums_.begin(); it != enums_.end(); ++it) {
                std::lock_guard el(it->second->mu);
                if (oldest == enums_.end() || it->second->lastUse < oldestUse) {
                    oldest = it;
                    oldestUse = it->second->lastUse;
                }
            }
            dead.push_back(std::move(oldest->second));
            enums_.erase(oldest);
        }
    }
    // Their producers are joined here, outside the service's lock.
}

// Expects a normalized namespace. With deferErrors the class and condition are not checked here,
// so such errors come out of Next instead of this call.
HRESULT Service::StartEnumeration(const std::string& ns, std::string className, std::optional<WqlQuery> q,
                                  bool deferErrors, uint64_t* id) {
    RefreshKernelClasses();
    if (!deferErrors) {
        ClassPtr cls = FindClass(ns, className, nullptr, nullptr);
        if (!cls) return WBEM_E_INVALID_CLASS;
        if (q && q->where) {
            int i = cls->PropertyIndex(q->where->property);
            if (i < 0 || !Comparable(cls->properties[static_cast<size_t>(i)], *q->where)) return WBEM_E_INVALID_QUERY;
        }
    }
    Reap(kIdleLimit);
    auto e = std::make_shared<Enumeration>();
    Enumeration* raw = e.get();
    {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        std::lock_guard lock(mu_);
        do {
            *id = rng();
        } while (*id == 0 || enums_.count(*id));
        enums_.emplace(*id, e);
    }
    // The thread gets a plain pointer on purpose. A shared one could make the thread the last
    // owner, and the destructor would then try to join the thread it runs on.
    raw->producer = std::thread([this, raw, ns, className = std::move(className), q = std::move(q)] {
        host::HostScope scope(binding_);
        std::vector<Item> items;
        HRESULT hr;
        // An exception that left the thread function would end the whole process, so it is turned
        // into a result that Next can report.
        try {
            hr = Produce(ns, className, q, &items);
        } catch (const std::bad_alloc&) {
            hr = WBEM_E_OUT_OF_MEMORY;
        } catch (const std::exception&) {
            hr = WBEM_E_PROVIDER_FAILURE;
        }
        std::optional<InjectedEnd> injected;
        {
            // This lock is released before the enumeration's mutex is taken below, in keeping with
            // the order that Reap uses.
            std::lock_guard lock(mu_);
            auto it = injected_.find(Lower(className));
            if (it != injected_.end()) injected = it->second;
        }
        if (injected) {
            // An injected end cuts the list but does not lengthen it: with 5 items and a limit of
            // 2, two remain, while a limit of 9 leaves all five. The real result is replaced
            // either way.
            if (items.size() > injected->after) items.resize(injected->after);
            hr = injected->hr;
        }
        std::lock_guard lock(raw->mu);
        // Items, result and done are published in one locked step, so a waiting Next sees either
        // nothing or the complete outcome.
        for (auto& i : items) raw->items.push_back(std::move(i));
        raw->result = hr;
        raw->injected = injected.has_value();
        raw->done = true;
        raw->cv.notify_all();
    });
    return WBEM_S_NO_ERROR;
}

HRESULT Service::ExecQuery(const std::string& ns, const std::string& wql, bool deferErrors, uint64_t* id) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    auto q = ParseWql(wql);
    if (!q) return WBEM_E_INVALID_QUERY;
    // The name is copied beforehand because the query is moved in the same call, and the order in
    // which arguments are evaluated is not fixed.
    std::string cls = q->className;
    return StartEnumeration(n, std::move(cls), std::move(q), deferErrors, id);
}

HRESULT Service::CreateInstanceEnum(const std::string& ns, const std::string& className, bool deferErrors, uint64_t* id) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    if (className.empty()) return WBEM_E_INVALID_PARAMETER;
    return StartEnumeration(n, className, std::nullopt, deferErrors, id);
}

// Hands out a shared reference, so an enumeration that is closed or reaped during a Next call
// stays alive until that call returns.
std::shared_ptr<Service::Enumeration> Service::TakeEnumeration(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = enums_.find(id);
    return it == enums_.end() ? nullptr : it->second;
}

// Waits for enough items, the end or the timeout, then hands over what is there. With 5 items and
// a count of 3, the first call returns 3 with WBEM_S_NO_ERROR; the second returns 2 with
// WBEM_S_FALSE and closes the enumeration, after which the id is invalid. The output vector should
// be empty on entry, because its size is measured against the count.
HRESULT Service::Next(uint64_t id, uint32_t count, uint32_t timeoutMs, std::vector<Item>* out) {
    auto e = TakeEnumeration(id);
    if (!e) return WBEM_E_INVALID_PARAMETER;  // closed, dropped or never opened
    bool finished = false;
    HRESULT hr;
    {
        std::unique_lock lock(e->mu);
        auto ready = [&] { return e->done || e->items.size() >= count; };
        if (timeoutMs == WBEM_INFINITE) e->cv.wait(lock, ready);
        else e->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        while (out->size() < count && !e->items.empty()) {
            out->push_back(std::move(e->items.front()));
            e->items.pop_front();
        }
        e->lastUse = std::chrono::steady_clock::now();
        // A full batch is a plain success even if it took the last item; the end is then reported
        // by the following call.
        if (out->size() == count && count > 0) {
            hr = WBEM_S_NO_ERROR;
        } else if (!e->done) {
            // The producer is still at work, so the enumeration stays open and the caller can ask
            // again.
            hr = WBEM_S_TIMEDOUT;
        } else if (e->injected && e->result == WBEM_S_TIMEDOUT) {
            hr = WBEM_S_TIMEDOUT;
        } else if (e->injected && FAILED(e->result) && !out->empty()) {
            hr = WBEM_S_NO_ERROR;  // the failure comes with the next call
        } else {
            hr = out->empty() && FAILED(e->result) ? e->result : WBEM_S_FALSE;
        }
        // Closes only once the caller has been told of the end. An injected timeout that still
        // delivered items keeps the enumeration open for one more call, which returns the timeout
        // with no items.
        finished = e->done && e->items.empty() && hr != WBEM_S_NO_ERROR && !(hr == WBEM_S_TIMEDOUT && !out->empty());
    }
    // Called after the enumeration's mutex is released, because CloseEnum takes mu_ and the order
    // is mu_ first.
    if (finished) CloseEnum(id);
    return hr;
}

void Service::CloseEnum(uint64_t id) {
    // Takes the reference out of the map so that a join, if this is the last owner, happens after
    // mu_ is released. An unknown id is ignored.
    std::shared_ptr<Enumeration> e;
    {
        std::lock_guard lock(mu_);
        auto it = enums_.find(id);
        if (it == enums_.end()) return;
        e = std::move(it->second);
        enums_.erase(it);
    }
}

// Applies to enumerations of this class name in whatever namespace, and stays until
// ClearInjections. The producer reads it after gathering its items, so one already running can
// still be affected.
void Service::InjectEnumerationEnd(const std::string& className, uint32_t after, HRESULT hr) {
    std::lock_guard lock(mu_);
    injected_[Lower(className)] = InjectedEnd{after, hr};
}

// Also lifts the namespace failures set by InjectNamespaceFailure.
void Service::ClearInjections() {
    std::lock_guard lock(mu_);
    injected_.clear();
    refused_.clear();
}

void Service::InjectNamespaceFailure(const std::string& ns, HRESULT hr) {
    std::lock_guard lock(mu_);
    refused_[NormalizeNamespace(ns)] = hr;
}

void Service::DropIdleEnumerations(std::chrono::steady_clock::duration idle) { Reap(idle); }

size_t Service::OpenEnumerations() const {
    std::lock_guard lock(mu_);
    return enums_.size();
}

// Resolves an object path to one item: a class object for a bare class name, a raw block for a
// kernel class, or a decoded object from a provider.
HRESULT Service::GetObject(const std::string& ns, const std::string& pathText, Item* out) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    auto path = ParseObjectPath(pathText);
    if (!path) return WBEM_E_INVALID_OBJECT_PATH;
    RefreshKernelClasses();
    std::shared_ptr<Provider> provider;
    bool kernel = false;
    ClassPtr cls = FindClass(n, path->className, &provider, &kernel);
    if (!cls) return WBEM_E_NOT_FOUND;
    // A path such as "Foo" names the class itself, so the result is an object with the default
    // values, marked as a class.
    if (path->key.empty() && !path->singleton) {
        auto o = Object::NewInstance(cls);
        o->isClass = true;
        *out = Item{o, nullptr, {}, {}};
        return WBEM_S_NO_ERROR;
    }
    if (kernel) {
        auto guid = cls->Guid();
        std::shared_lock kernelLock(kernelMu_);
        kernel::WmiBlocks* blocks = Blocks();
        auto* name = std::get_if<std::u16string>(&path->value);
        if (!guid || !blocks) return WBEM_E_NOT_FOUND;
        // Kernel instances can be addressed only by a text InstanceName. A singleton path has no
        // key and is therefore refused here.
        if (!EqualNoCase(path->key, "InstanceName") || !name) return WBEM_E_INVALID_OBJECT_PATH;
        std::vector<uint8_t> data;
        NTSTATUS s = blocks->QuerySingleInstance(*guid, *name, &data);
        if (!NT_SUCCESS(s)) return FromStatus(s);
        *out = Item{nullptr, cls, *name, std::move(data)};
        return WBEM_S_NO_ERROR;
    }
    if (provider) {
        std::vector<ObjectPtr> objects;
        HRESULT hr = ProviderResult(provider->Enumerate(cls, &objects));
        if (FAILED(hr)) return hr;
        if (cls->PropertyIndex(path->key) < 0 && !path->singleton) return WBEM_E_INVALID_OBJECT_PATH;
        // Providers are asked for all their instances and the first match is taken. A singleton
        // path matches the first object that is not null.
        for (auto& o : objects) {
            if (o && (path->singleton || KeyMatches(*o, *path))) {
                *out = Item{std::move(o), nullptr, {}, {}};
                return WBEM_S_NO_ERROR;
            }
        }
    }
    return WBEM_E_NOT_FOUND;
}

HRESULT Service::PutInstance(const std::string& ns, const Object& instance) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    RefreshKernelClasses();
    std::shared_ptr<Provider> provider;
    bool kernel = false;
    // The class is found again by name, so the GUID and the provider come from the current
    // registration and not from the class the instance carries.
    ClassPtr cls = FindClass(n, instance.cls->name, &provider, &kernel);
    if (!cls) return WBEM_E_INVALID_CLASS;
    if (instance.isClass) return WBEM_E_INVALID_OPERATION;
    if (kernel) {
        auto guid = cls->Guid();
        std::shared_lock kernelLock(kernelMu_);
        kernel::WmiBlocks* blocks = Blocks();
        if (!guid || !blocks) return WBEM_E_NOT_SUPPORTED;
        const Value* name = instance.Get("InstanceName");
        // The block is addressed by instance name, so a missing property, a null value or a value
        // that is not text ends the call before anything is written.
        const auto* text = name ? std::get_if<std::u16string>(&name->v) : nullptr;
        if (!text) return WBEM_E_INVALID_PARAMETER;
        std::vector<uint8_t> block;
        if (!EncodeBlock(instance, Resolver(n), &block, nullptr)) return WBEM_E_INVALID_PARAMETER;
        return FromStatus(blocks->SetSingleInstance(*guid, *text, block));
    }
    if (provider) return ProviderResult(provider->Put(instance));
    return WBEM_E_NOT_SUPPORTED;
}

// Runs a method on a kernel block or through a provider. A kernel method needs a path with an
// instance name, while a provider method may also be called on the class alone.
HRESULT Service::ExecMethod(const std::string& ns, const std::string& pathText, const std::string& methodName,
                            const ObjectPtr& in, ObjectPtr* out) {
    const std::string n = NormalizeNamespace(ns);
    if (FAILED(CheckNamespace(n))) return WBEM_E_INVALID_NAMESPACE;
    auto path = ParseObjectPath(pathText);
    if (!path) return WBEM_E_INVALID_OBJECT_PATH;
    RefreshKernelClasses();
    std::shared_ptr<Provider> provider;
    bool kernel = false;
    ClassPtr cls = FindClass(n, path->className, &provider, &kernel);
    if (!cls) return WBEM_E_INVALID_CLASS;
    const Method* m = cls->FindMethod(methodName);
    if (!m) return WBEM_E_INVALID_METHOD;
    // The out-parameters get a class of their own, built from the method, which is used both to
    // size the kernel's output and to decode it.
    auto outClass = std::make_shared<const Class>(ParameterClass(*m, false, "__PARAMETERS"));
    if (kernel) {
        auto guid = cls->Guid();
        auto id = m->IntQualifier("WmiMethodId");
        std::shared_lock kernelLock(kernelMu_);
        kernel::WmiBlocks* blocks = Blocks();
        auto* name = std::get_if<std::u16string>(&path->value);
        if (!guid || !id || !blocks) return WBEM_E_INVALID_METHOD;
        if (!EqualNoCase(path->key, "InstanceName") || !name) return WBEM_E_INVALID_OBJECT_PATH;
        std::vector<uint8_t> inBlock;
        // Without an in-parameter object the provider gets an empty input,
        // and says itself whether it needed one.
        if (in && !EncodeBlock(*in, Resolver(n), &inBlock, nullptr)) return WBEM_E_INVALID_PARAMETER;
        std::vector<uint8_t> defaultOut;
        EncodeBlock(*Object::NewInstance(outClass), Resolver(n), &defaultOut, nullptr);
        // The output buffer holds at least 4096 bytes, or more if the default out-parameters
        // encode to more: 40 bytes give 4096, 6000 give 6000.
        const ULONG outSize = static_cast<ULONG>(std::max<size_t>(defaultOut.size(), 4096));
        std::vector<uint8_t> outBlock;
        NTSTATUS s = blocks->ExecuteMethod(*guid, *name, static_cast<ULONG>(*id), inBlock, outSize, &outBlock);
        if (!NT_SUCCESS(s)) return FromStatus(s);
        if (!DecodeBlock(*outClass, outClass, outBlock, Resolver(n), {}, out, nullptr)) return WBEM_E_PROVIDER_FAILURE;
        return WBEM_S_NO_ERROR;
    }
    if (provider) {
        ObjectPtr instance;
        // Only a path with a key or "=@" names an instance. For a bare class name the provider
        // receives a null instance.
        if (!path->key.empty() || path->singleton) {
            Item item;
            HRESULT hr = GetObject(n, pathText, &item);
            if (FAILED(hr)) return hr;
            instance = item.object;
        }
        *out = Object::NewInstance(outClass);
        return ProviderResult(provider->ExecMethod(cls, instance, *m, in, out));
    }
    return WBEM_E_NOT_SUPPORTED;
}

// Reads three forms: Class, Class=@ and Class.Key=value, where the value is quoted text or an
// integer. A single key is supported.
std::optional<ObjectPath> ParseObjectPath(std::string_view s) {
    ObjectPath p;
    size_t i = 0;
    auto identChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < s.size() && identChar(s[i])) ++i;
    if (i == 0) return std::nullopt;
    p.className = std::string(s.substr(0, i));
    if (i == s.size()) return p;
    if (s.substr(i) == "=@") {
        p.singleton = true;
        return p;
    }
    if (s[i] != '.') return std::nullopt;
    const size_t k = ++i;
    while (i < s.size() && identChar(s[i])) ++i;
    // Refuses an empty key name and a key without an equals sign.
    if (i == k || i >= s.size() || s[i] != '=') return std::nullopt;
    p.key = std::string(s.substr(k, i - k));
    ++i;
    if (i < s.size() && s[i] == '"') {
        std::string text;
        ++i;
        for (;;) {
            if (i >= s.size()) return std::nullopt;
            char c = s[i++];
            if (c == '"') break;
            // A backslash makes the next character literal, so a quote can be part of the text:
            // "a\"b" gives a"b. A backslash at the very end is an error.
            if (c == '\\') {
                if (i >= s.size()) return std::nullopt;
                c = s[i++];
            }
            text += c;
        }
        // Nothing may follow the closing quote, which also rules out a second key.
        if (i != s.size()) return std::nullopt;
        p.value = nt::Widen(text);
        return p;
    }
    // An unquoted value is placed in a small query so that integers follow the same rules as in
    // WQL; X and K serve only as fillers. A literal that is not an integer is refused.
    auto q = ParseWql("SELECT * FROM X WHERE K = " + std::string(s.substr(i)));
    if (!q || !std::holds_alternative<int64_t>(q->where->literal)) return std::nullopt;
    p.value = std::get<int64_t>(q->where->literal);
    return p;
}

}  // namespace wmi
