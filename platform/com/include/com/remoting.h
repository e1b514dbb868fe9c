// Calls between processes and hosts: class objects served by a process,
// activation of a class another process serves, proxies and stubs, and
// the per-call identity and access check.
//
// The relay. labd is the only path between processes: a process that
// serves class objects (CoRegisterClassObject with CLSCTX_LOCAL_SERVER or
// CLSCTX_REMOTE_SERVER) keeps a connection of its own to labd (a
// channel::Connection) on which a listener thread asks, over and over,
// "com.serve": labd answers it with the next call for that process (or
// with nothing after half a second) and the next "com.serve" carries the
// reply; a call posted to a single-threaded apartment is answered by the
// apartment's thread itself ("com.reply"), so that the listener takes the
// next call at once and the reply does not wait for it. A client sends "com.activate", "com.call" and "com.release" on
// its ordinary channel; labd, which knows which host each connection
// belongs to, attaches the caller's host, the caller's user (what the
// process says it runs as: LAB_USER, else the lab's own user) and whether
// that user is an administrator of the serving host, queues the call to
// the serving process and waits for its reply. Nothing of a call reaches
// the server but through labd, so the identity is labd's, not the client's.
// labd also keeps, per served object, the client process an activation
// gave it to (the kernel's peer of the client's connection): when that
// process has ended without its release, the serving process's next poll
// carries the release for it, so a killed client leaves no reference.
//
//   com.register {sid, clsid, context, flags}   a class object of process sid
//   com.revoke   {sid, clsid}
//   com.serve    {sid, reply?, end?}            reply to the last call; the next call or {idle}
//   com.reply    {sid, reply}                   a reply sent from an apartment's thread
//   com.activate {server, clsid, iids, user}    {sid, oid, results: [hr]}
//   com.call     {server, sid, oid, iid, method, authn, user, data}   {hr, data}
//   com.release  {server, sid, oid, user}
//
// Activation. When no process of the serving host has registered the
// class, labd reads HKCR\CLSID\{clsid} in that host's registry: an AppID
// whose key has LocalService starts that service, else LocalServer32 names
// the program to start (its Windows path mapped to a program of the lab);
// either way the class must be registered within ten seconds
// (CO_E_SERVER_EXEC_FAILURE otherwise). REGDB_E_CLASSNOTREG when the host
// has neither.
//
// Apartments. A class object registered from a single-threaded apartment
// keeps the objects it makes in that apartment: each call to them is
// posted to the registering thread's queue and runs when its message loop
// dispatches it (GetMessageW, DispatchMessageW), one at a time. Objects of
// the multithreaded apartment run on the listener thread.
//
// Access. Every activation and every call passes the serving process's
// check before it reaches the object: a caller who is an administrator of
// the serving host, or the serving process's own user (the user it ran as
// when it first registered a class) on its own host, is let in; anyone
// else gets E_ACCESSDENIED. Starting a server for a caller on another host
// needs an administrator of the serving host. A release is not checked: it
// drops only the reference its own activation gave. What a proxy's blanket asks is
// carried with the call (its authentication level); a method whose data
// must not cross the wire in clear (see Method) is refused with
// E_ACCESSDENIED unless the call was made with packet privacy.
//
// Marshalling. An interface crosses processes when a marshaller for its IID
// is registered in both processes (RegisterMarshaller): its proxy encodes
// the in-arguments into a byte buffer, its stub decodes them, calls the
// object and encodes the out-arguments. Buffers are little-endian; every
// array travels with its count; decoding outside data checks every count
// and length against what is left (a short or inconsistent buffer is
// RPC_X_BAD_STUB_DATA, never a read past the end).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"
#include "com/object.h"

namespace host { struct HostBinding; }

#define RPC_X_BAD_STUB_DATA HResult(0x800706F7u)
#define RPC_E_SERVER_DIED_DNE HResult(0x80010012u)
#define CO_E_OBJNOTCONNECTED HResult(0x800401FDu)

namespace com {

// ---------------------------------------------------------------- wire buffers

// A buffer or count that does not fit what was left of the data.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireWriter {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    // UTF-16 units, each little-endian.
    void Units(const WCHAR* p, size_t n) {
        if constexpr (std::endian::native == std::endian::little) {
            Bytes(p, n * sizeof(WCHAR));
        } else {
            for (size_t k = 0; k < n; ++k) U16(p[k]);
        }
    }
    // A NUL-terminated string: its count of units with the NUL, then the units.
    void String(const WCHAR* s);
    // Writes a 32-bit value at an offset already written.
    void Patch32(size_t offset, uint32_t v);
    size_t Size() const { return bytes_.size(); }
    void Reserve(size_t n) { bytes_.reserve(n); }
    std::vector<uint8_t>& Data() { return bytes_; }

private:
    void Put(uint64_t v, int n) {
        for (int k = 0; k < n; ++k) bytes_.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    std::vector<uint8_t> bytes_;
};

class WireReader {
public:
    WireReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
    uint64_t U64() { return Get(8); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    void Bytes(void* out, size_t n) {
        Need(n);
        if (n) std::memcpy(out, p_, n);
        Skip(n);
    }
    void Units(WCHAR* out, size_t n) {
        Need(n * 2);
        if constexpr (std::endian::native == std::endian::little) {
            Bytes(out, n * sizeof(WCHAR));
        } else {
            for (size_t k = 0; k < n; ++k) out[k] = U16();
        }
    }
    // A string written by WireWriter::String, in a new task allocation
    // (CoTaskMemAlloc) that the caller owns: its count must be at least 1,
    // at most `maxUnits` and fit the data, and its last unit must be NUL.
    WCHAR* TaskString(size_t maxUnits);
    // The view of the next n bytes, which are skipped.
    const uint8_t* Take(size_t n) {
        Need(n);
        const uint8_t* p = p_;
        Skip(n);
        return p;
    }
    void Skip(size_t n) {
        Need(n);
        p_ += n;
        left_ -= n;
    }
    size_t Left() const { return left_; }
    // Everything read: throws when bytes are left over.
    void End() const {
        if (left_ != 0) throw WireError("bytes left over after the last field");
    }
    // A count of records of `each` bytes that must fit what is left.
    uint32_t Count(size_t each) {
        const uint32_t n = U32();
        if (each != 0 && n > left_ / each) throw WireError("a count larger than the data");
        return n;
    }

private:
    void Need(size_t n) const {
        if (n > left_) throw WireError("the data ends inside a field");
    }
    uint64_t Get(int n) {
        Need(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v |= static_cast<uint64_t>(p_[k]) << (8 * k);
        Skip(static_cast<size_t>(n));
        return v;
    }
    const uint8_t* p_;
    size_t left_;
};

// ---------------------------------------------------------------- calls

// Who made the call the calling thread is serving, as labd attests it.
struct CallContext {
    std::string callerHost;
    std::string callerUser;
    std::string serverHost;
    bool callerIsAdministrator = false;  // of the serving host
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
};
// The context of the call this thread runs now; null outside a call from
// another process.
const CallContext* CurrentCallContext();

// The user this process runs as: LAB_USER, else the account running it.
std::string ProcessUser();

// The channel a proxy talks over: one remote object's reference.
class RemoteObject;

// A proxy's way to make a call: the in-arguments, the out-arguments' bytes.
// Returns the method's HRESULT, or the failure of the call itself
// (RPC_E_DISCONNECTED, RPC_X_BAD_STUB_DATA, E_ACCESSDENIED, ...).
HRESULT InvokeRemote(RemoteObject& object, REFIID iid, uint32_t method, const Blanket& blanket, WireWriter& in,
                     std::vector<uint8_t>* out);

// The base of every proxy: the interface I, IClientSecurity for its
// blanket, and the remote reference released with the proxy.
template <typename I>
class Proxy : public Object<I, IClientSecurity> {
public:
    explicit Proxy(std::shared_ptr<RemoteObject> remote) : remote_(std::move(remote)), blanket_(Blanket::Default()) {}

    HRESULT QueryBlanket(IUnknown*, DWORD* authnSvc, DWORD* authzSvc, OLECHAR** principal, DWORD* authnLevel,
                         DWORD* impLevel, void** authInfo, DWORD* capabilities) override {
        return blanket_.Query(authnSvc, authzSvc, principal, authnLevel, impLevel, authInfo, capabilities);
    }
    HRESULT SetBlanket(IUnknown*, DWORD authnSvc, DWORD authzSvc, OLECHAR* principal, DWORD authnLevel,
                       DWORD impLevel, void* authInfo, DWORD capabilities) override {
        return blanket_.Set(authnSvc, authzSvc, principal, authnLevel, impLevel, authInfo, capabilities);
    }
    HRESULT CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

protected:
    HRESULT Call(uint32_t method, WireWriter& in, std::vector<uint8_t>* out) {
        return InvokeRemote(*remote_, IidOf<I>(), method, blanket_, in, out);
    }

private:
    std::shared_ptr<RemoteObject> remote_;
    Blanket blanket_;
};

// How one interface crosses processes.
struct Marshaller {
    IID iid{};
    // Client side: a proxy holding one reference, over the remote object.
    std::function<IUnknown*(std::shared_ptr<RemoteObject> remote)> makeProxy;
    // Server side: decodes method `method`'s in-arguments, calls `object`
    // (of the interface iid), encodes its out-arguments into `out` and
    // returns its HRESULT. WireError for data that does not decode.
    std::function<HRESULT(IUnknown* object, uint32_t method, WireReader& in, WireWriter& out)> invoke;
    // Methods whose data needs packet privacy on the wire.
    std::function<bool(uint32_t method)> needsPrivacy;
};
// Registers (or replaces) the marshaller of m.iid in this process.
void RegisterMarshaller(Marshaller m);

// ---------------------------------------------------------------- host side

// A host's table of served classes and calls under way, hung on its
// binding (host::HostBinding::com) by whatever runs the host.
class HostClasses {
public:
    HostClasses();
    ~HostClasses();
    HostClasses(const HostClasses&) = delete;
    HostClasses& operator=(const HostClasses&) = delete;

    // Whether a user is one of the host's administrators (default: the
    // lab's own account, the one labd runs as).
    std::function<bool(const std::string& user)> isAdministrator;

    // Starts the server of a class that no process serves: `service` names
    // the service (AppID LocalService) when there is one, else `command` is
    // LocalServer32's text. Returns S_OK once the start is under way, or
    // the failure. Unset: CO_E_SERVER_EXEC_FAILURE.
    struct Launch {
        CLSID clsid{};
        std::u16string service;
        std::u16string serviceParameters;
        std::u16string command;
    };
    std::function<HRESULT(const Launch& launch)> launcher;

    // Processes serving now (for tests).
    size_t Servers() const;

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Registers the "com.*" handlers; `resolve` finds a host by name (""
// for the lab's first host), null when there is none.
void RegisterCalls(std::function<host::HostBinding*(const std::string& name)> resolve);

}  // namespace com
