// The client interfaces: the locator, a namespace's services, enumerators
// and the MOF compiler, over the "wmi.*" calls; and the in-process modules
// that provide them.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "channel/channel.h"
#include "client_internal.h"
#include "com/com.h"
#include "nt/winerror.h"
#include "wmi/mof.h"
#include "wmi/service.h"

// The module registrations at the end of the file compare against these two ids, and a request for
// another class is answered with CLASS_E_CLASSNOTAVAILABLE.
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const CLSID CLSID_MofCompiler = {0x6DAF9757, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

namespace wmi::client {

namespace {

// The HRESULT form of Win32 error 1722 (0x6BA), the RPC "server unavailable" code that WMI clients
// expect for an unreachable host.
constexpr HRESULT kServerUnavailable = HResult(0x800706BAu);

// A null string becomes an empty one, so callers that must tell the two apart test the pointer
// first.
std::string Text(const OLECHAR* s) { return s ? nt::Narrow(s) : std::string(); }

// Folds ASCII letters only: 'A' (65) becomes 'a' (97), and other bytes stay as they are.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// Runs the body of an interface method and turns exceptions into HRESULTs, since none may cross a
// COM boundary. A reply that lacks an expected key therefore ends as WBEM_E_FAILED. The bad_alloc
// handler has to come first, because that type derives from std::exception.
template <typename F>
HRESULT Guard(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return WBEM_E_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return WBEM_E_FAILED;
    }
}

// "\\HOST\root\wmi" -> ("HOST", "root\wmi"); "root\wmi" -> ("", "root\wmi").
void SplitNamespace(std::string text, std::string* server, std::string* ns) {
    // Both slash styles are accepted, so "//HOST/root/wmi" splits like the backslash form.
    for (char& c : text)
        if (c == '/') c = '\\';
    server->clear();
    // At least one character must follow the two backslashes; otherwise the whole text is taken as
    // a namespace.
    if (text.size() > 2 && text[0] == '\\' && text[1] == '\\') {
        // For "\\.\root\cimv2" the next backslash is at index 3, so the server is "." and the
        // namespace starts at index 4. With no further backslash, as in "\\HOST", the namespace
        // comes out empty.
        const size_t end = text.find('\\', 2);
        *server = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        text = end == std::string::npos ? std::string() : text.substr(end + 1);
        // "." means the local machine, which the calls express as an empty server name.
        if (*server == ".") server->clear();
    }
    *ns = text;
}

// The client end of an enumeration that lives in the service under id_. Each Next fetches one
// batch, and nothing is buffered between calls. It shares the connection, so it goes on working
// after the services object is released.
class Enumerator : public com::Object<IEnumWbemClassObject> {
public:
    Enumerator(std::shared_ptr<Connection> c, uint64_t id) : conn_(std::move(c)), id_(id) {}
    ~Enumerator() override {
        // Once the service has ended the enumeration itself, open_ is false and no close is sent.
        if (open_) {
            // A client that lets go early frees the service's cursor; a lab
            // that is gone has nothing left to free.
            Json reply;
            HRESULT hr;
            conn_->Call("wmi.close", {{"id", id_}}, &reply, &hr);
        }
    }

    HRESULT Reset() override { return WBEM_E_INVALID_OPERATION; }  // forward-only

    HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        // WBEM_INFINITE is the one negative timeout allowed. Cast to uint32_t below, it travels as
        // 4294967295.
        if (objects == nullptr || returned == nullptr || (timeout < 0 && timeout != static_cast<LONG>(WBEM_INFINITE)))
            return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        // Asking for nothing succeeds without a call, even after the enumeration has ended.
        if (count == 0) return WBEM_S_NO_ERROR;
        // After the end each further request gets WBEM_S_FALSE and no objects, without going to
        // the service.
        if (!open_) return WBEM_S_FALSE;
        return Guard([&] {
            Json reply;
            HRESULT hr;
            if (!conn_->Call("wmi.next",
                             {{"id", id_}, {"count", count}, {"timeout", static_cast<uint32_t>(timeout)}}, &reply, &hr))
                return hr;
            // Call succeeding only means that a reply came; the service's own status is inside it.
            hr = reply.at("hr").get<HRESULT>();
            const Json& list = reply.at("objects");
            // The caller's array has room for count pointers, so a longer reply must be refused
            // before anything is stored.
            if (list.size() > count) return WBEM_E_FAILED;
            std::vector<ObjectPtr> decoded;
            try {
                // The whole batch is decoded before a pointer is handed out. If the third of five
                // objects fails, the caller gets none and *returned stays 0, so no references are
                // left to release.
                for (const auto& j : list) decoded.push_back(ObjectFromJson(j, conn_->Resolver()));
            } catch (const std::runtime_error&) {
                // A block that does not fit its class: the provider's fault.
                return WBEM_E_PROVIDER_FAILURE;
            }
            // Each stored pointer carries a reference that the caller has to release.
            for (size_t i = 0; i < decoded.size(); ++i) objects[i] = NewClassObject(std::move(decoded[i]));
            *returned = static_cast<ULONG>(decoded.size());
            // A status other than these two ends the enumeration. If 10 are asked for and 3 come
            // with WBEM_S_FALSE, the caller still gets those 3 now, and the next request is
            // answered locally.
            if (hr != WBEM_S_NO_ERROR && hr != WBEM_S_TIMEDOUT) open_ = false;  // the service closed it
            return hr;
        });
    }

    HRESULT NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT Clone(IEnumWbemClassObject**) override { return WBEM_E_INVALID_OPERATION; }

    // Skipping really fetches the objects through Next and releases them, so it costs as much as
    // reading them. The status is that of Next, so running out early shows as WBEM_S_FALSE.
    HRESULT Skip(LONG timeout, ULONG count) override {
        std::vector<IWbemClassObject*> got(count, nullptr);
        ULONG n = 0;
        HRESULT hr = count ? Next(timeout, count, got.data(), &n) : WBEM_S_NO_ERROR;
        // Only the first n entries were filled; the rest are still null.
        for (ULONG i = 0; i < n; ++i) got[i]->Release();
        return hr;
    }

private:
    std::shared_ptr<Connection> conn_;
    uint64_t id_;
    bool open_ = true;
};

// The operations on one namespace. The supported ones check their arguments, make a synchronous
// call through the shared connection and turn the reply into COM objects; the asynchronous
// variants and class changes answer WBEM_E_NOT_SUPPORTED.
class Services : public com::Object<IWbemServices> {
public:
    explicit Services(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }

    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object, IWbemCallResult** result) override {
        // The work is finished on return, so there is no call-result object to give; the pointer
        // is cleared so that the caller does not read an old value.
        if (result) *result = nullptr;
        if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        if (path == nullptr || *path == 0) return WBEM_E_INVALID_PARAMETER;
        return Guard([&] {
            Json reply;
            HRESULT hr;
            // Only the path is passed, because Connection::Call adds the server and namespace.
            if (!conn_->Call("wmi.get", {{"path", Text(path)}}, &reply, &hr)) return hr;
            hr = reply.at("hr").get<HRESULT>();
            if (FAILED(hr)) return hr;
            try {
                *object = NewClassObject(ObjectFromJson(reply.at("object"), conn_->Resolver()));
            } catch (const std::runtime_error&) {
                // Caught here so that an object that does not fit its class is told apart from
                // Guard's general WBEM_E_FAILED.
                return WBEM_E_PROVIDER_FAILURE;
            }
            return WBEM_S_NO_ERROR;
        });
    }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT PutInstance(IWbemClassObject* instance, LONG, IWbemContext*, IWbemCallResult** result) override {
        if (result) *result = nullptr;
        // Only objects made by this client can be sent, since the data behind the interface
        // pointer is needed; another kind gives null.
        ObjectPtr o = ObjectOf(instance);
        if (!o) return WBEM_E_INVALID_PARAMETER;
        // A class definition comes through the same interface as an instance, but only instances
        // can be stored here.
        if (o->isClass) return WBEM_E_INVALID_OPERATION;
        return Guard([&] {
            Json reply;
            HRESULT hr;
            if (!conn_->Call("wmi.put", {{"object", ObjectToJson(*o)}}, &reply, &hr)) return hr;
            return reply.at("hr").get<HRESULT>();
        });
    }
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT CreateInstanceEnum(const BSTR cls, LONG flags, IWbemContext*, IEnumWbemClassObject** enumerator) override {
        if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        if (cls == nullptr || *cls == 0) return WBEM_E_INVALID_PARAMETER;
        // WBEM_FLAG_RETURN_IMMEDIATELY becomes "defer"; the other flags are not passed on. With no
        // "wql" key the host side enumerates the class.
        return Start({{"class", Text(cls)}, {"defer", (flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0}}, enumerator);
    }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext*,
                      IEnumWbemClassObject** enumerator) override {
        if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        if (language == nullptr || query == nullptr) return WBEM_E_INVALID_PARAMETER;
        // WQL is the only query language, and its name may be in any case.
        if (Lower(Text(language)) != "wql") return WBEM_E_INVALID_QUERY_TYPE;
        return Start({{"wql", Text(query)}, {"defer", (flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0}}, enumerator);
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT ExecMethod(const BSTR objectPath, const BSTR methodName, LONG, IWbemContext*, IWbemClassObject* in,
                       IWbemClassObject** out, IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (out) *out = nullptr;
        if (objectPath == nullptr || methodName == nullptr) return WBEM_E_INVALID_PARAMETER;
        return Guard([&] {
            const std::string path = Text(objectPath), method = Text(methodName);
            // The path is parsed only to learn the class, whose method declaration is needed to
            // encode the parameters. The service gets the path text as the caller wrote it.
            auto parsed = ParseObjectPath(path);
            if (!parsed) return WBEM_E_INVALID_OBJECT_PATH;
            HRESULT hr;
            ClassPtr cls = conn_->Class(parsed->className, &hr);
            // A missing class is reported as an invalid class. Other failures, such as an
            // unreachable host, keep their own code.
            if (!cls) return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
            const Method* m = cls->FindMethod(method);
            if (!m) return WBEM_E_INVALID_METHOD;
            Json args = {{"path", path}, {"method", method}};
            if (in != nullptr) {
                ObjectPtr o = ObjectOf(in);
                // Rebuilt from the method's declaration to check the caller's object against,
                // since that object may have been spawned from some other class.
                const Class inClass = ParameterClass(*m, true, "__PARAMETERS");
                if (!o || o->isClass || o->cls->properties.size() != inClass.properties.size())
                    return WBEM_E_INVALID_METHOD_PARAMETERS;
                // Names are compared position by position, without regard to case. Only the values
                // are sent, so two swapped parameters would otherwise reach the method in each
                // other's place.
                for (size_t i = 0; i < inClass.properties.size(); ++i)
                    if (!EqualNoCase(o->cls->properties[i].name, inClass.properties[i].name))
                        return WBEM_E_INVALID_METHOD_PARAMETERS;
                Json values = Json::array();
                for (const auto& v : o->values) values.push_back(ValueToJson(v));
                args["in"] = std::move(values);
            }
            Json reply;
            if (!conn_->Call("wmi.method", std::move(args), &reply, &hr)) return hr;
            hr = reply.at("hr").get<HRESULT>();
            if (FAILED(hr)) return hr;
            // With a null out pointer the values are dropped. If the reply has none, *out keeps
            // the null set at the start.
            if (out && reply.contains("out")) {
                auto outClass = std::make_shared<const Class>(ParameterClass(*m, false, "__PARAMETERS"));
                // The wmi:: is needed: inside this class, plain Object names the COM base class
                // template.
                auto o = wmi::Object::NewInstance(outClass);
                const Json& values = reply["out"];
                // The values are matched by position, so their number has to equal that of the
                // declared out-parameters before the loop indexes both.
                if (values.size() != outClass->properties.size()) return WBEM_E_PROVIDER_FAILURE;
                for (size_t i = 0; i < values.size(); ++i)
                    o->values[i] = ValueFromJson(values[i], outClass->properties[i], conn_->Resolver());
                *out = NewClassObject(std::move(o));
            }
            // Returned as received, so a success code other than zero reaches the caller.
            return hr;
        });
    }
    HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // The common end of CreateInstanceEnum and ExecQuery, which differ only in the keys they put
    // in args. Both have already set *enumerator to null, so a failure here leaves it that way.
    HRESULT Start(Json args, IEnumWbemClassObject** enumerator) {
        return Guard([&] {
            Json reply;
            HRESULT hr;
            if (!conn_->Call("wmi.query", std::move(args), &reply, &hr)) return hr;
            hr = reply.at("hr").get<HRESULT>();
            if (FAILED(hr)) return hr;
            *enumerator = new Enumerator(conn_, reply.at("id").get<uint64_t>());
            return WBEM_S_NO_ERROR;
        });
    }

    // Shared with the enumerators made here, and with them its cache of classes.
    std::shared_ptr<Connection> conn_;
};

// The entry point for clients: it turns a namespace path into a Connection and hands that to a new
// services object. It keeps no state, so each ConnectServer gives a separate connection with its
// own class cache.
class Locator : public com::Object<IWbemLocator> {
public:
    // Only the namespace is used; the user, password, locale, authority, flags and context
    // arguments are ignored.
    HRESULT ConnectServer(const BSTR ns, const BSTR, const BSTR, const BSTR, LONG, const BSTR, IWbemContext*,
                          IWbemServices** services) override {
        if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        if (ns == nullptr || *ns == 0) return WBEM_E_INVALID_NAMESPACE;
        return Guard([&] {
            std::string server, name;
            SplitNamespace(Text(ns), &server, &name);
            auto conn = std::make_shared<Connection>(server, name);
            Json reply;
            HRESULT hr;
            // The namespace is checked with the host now, so a wrong name or an unreachable host
            // fails here rather than at the first query. The empty object is filled in by Call.
            if (!conn->Call("wmi.connect", Json::object(), &reply, &hr)) return hr;
            hr = reply.at("hr").get<HRESULT>();
            if (FAILED(hr)) return hr;
            *services = new Services(std::move(conn));
            return WBEM_S_NO_ERROR;
        });
    }
};

// Compiles MOF text by sending it to the host side. Both entry points only gather the text and
// share the private Compile. Apart from bad arguments and exceptions, a failure is returned as
// WBEM_S_FALSE with the details in info, so callers cannot rely on FAILED() alone.
class MofCompiler : public com::Object<IMofCompiler> {
public:
    HRESULT CompileFile(LPWSTR fileName, LPWSTR serverAndNamespace, LPWSTR, LPWSTR, LPWSTR, LONG optionFlags, LONG,
                        LONG, WBEM_COMPILE_STATUS_INFO* info) override {
        if (fileName == nullptr) return WBEM_E_INVALID_PARAMETER;
        return Guard([&] {
            std::string path = Text(fileName);
            // Windows separators become forward slashes before the file is opened: "dir\a.mof" is
            // opened as "dir/a.mof".
            for (char& c : path)
                if (c == '\\') c = '/';
            std::ifstream f(path, std::ios::binary);
            if (!f) {
                // The first field is 1 for a file that cannot be opened, as it is for a syntax
                // error; other failed compiles give 2, and success gives 0.
                if (info) *info = {1, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0, 0, 0, 0};
                if (optionFlags & WBEM_FLAG_CONSOLE_PRINT) std::printf("cannot open %s\n", Text(fileName).c_str());
                return WBEM_S_FALSE;
            }
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return Compile(text, serverAndNamespace, optionFlags, info);
        });
    }
    HRESULT CompileBuffer(LONG bufferSize, BYTE* buffer, LPWSTR serverAndNamespace, LPWSTR, LPWSTR, LPWSTR,
                          LONG optionFlags, LONG, LONG, WBEM_COMPILE_STATUS_INFO* info) override {
        // The length alone bounds the text, so the buffer needs no terminator, and a size of zero
        // compiles an empty text.
        if (buffer == nullptr || bufferSize < 0) return WBEM_E_INVALID_PARAMETER;
        return Guard([&] {
            return Compile(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufferSize)),
                           serverAndNamespace, optionFlags, info);
        });
    }
    HRESULT CreateBMOF(LPWSTR, LPWSTR, LPWSTR, LONG, LONG, LONG, WBEM_COMPILE_STATUS_INFO*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // Fills info, if given, on each path that returns. Reading the reply can throw, so it must be
    // called inside Guard, as both callers do.
    static HRESULT Compile(const std::string& text, LPWSTR serverAndNamespace, LONG optionFlags,
                           WBEM_COMPILE_STATUS_INFO* info) {
        std::string server, ns;
        // Without a namespace the target is root\default on the local host. An empty string is not
        // replaced and gives an empty namespace.
        SplitNamespace(serverAndNamespace ? Text(serverAndNamespace) : std::string("root\\default"), &server, &ns);
        Connection conn(server, ns);
        Json reply;
        HRESULT hr;
        // No reply from the host is also reported through info, with the channel's HRESULT in it.
        if (!conn.Call("wmi.compile", {{"mof", text}}, &reply, &hr)) {
            if (info) *info = {2, hr, 0, 0, 0, 0};
            return WBEM_S_FALSE;
        }
        hr = reply.at("hr").get<HRESULT>();
        if (SUCCEEDED(hr)) {
            if (info) *info = {0, S_OK, 0, 0, 0, 0};
            return WBEM_S_NO_ERROR;
        }
        // Stays 0 when the reply has no error position.
        LONG line = 0;
        if (reply.contains("error")) {
            const Json& e = reply["error"];
            line = e.at("line").get<LONG>();
            if (optionFlags & WBEM_FLAG_CONSOLE_PRINT)
                std::printf("%d:%d: %s\n", line, e.at("column").get<int>(), e.at("message").get<std::string>().c_str());
        }
        if (info) *info = {hr == WBEM_E_INVALID_SYNTAX ? 1 : 2, hr, 0, line, line, 0};
        return WBEM_S_FALSE;
    }
};

// The modules of every program that names the classes: registered with
// COM as the process starts.
const bool kRegistered = [] {
    // The callback runs for each class request to this module name. It refuses other ids, then
    // asks a factory for the interface the caller wants.
    com::RegisterInprocServer(u"wbemprox.dll", [](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
        if (clsid != CLSID_WbemLocator) return CLASS_E_CLASSNOTAVAILABLE;
        return com::MakeFactory<Locator>()->QueryInterface(iid, object);
    });
    com::RegisterInprocServer(u"mofd.dll", [](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
        if (clsid != CLSID_MofCompiler) return CLASS_E_CLASSNOTAVAILABLE;
        return com::MakeFactory<MofCompiler>()->QueryInterface(iid, object);
    });
    // The value itself has no meaning; initializing the constant is what makes the registrations
    // run.
    return true;
}();

}  // namespace

// Code 5 becomes 0x80070005. Zero needs its own case, because HRESULT_FROM_WIN32(0) is S_OK and
// would make a failed call look like a success.
HRESULT ChannelFailure(uint32_t code) {
    if (code == channel::kErrorServerUnavailable) return kServerUnavailable;
    return code ? HRESULT_FROM_WIN32(static_cast<int32_t>(code)) : WBEM_E_TRANSPORT_FAILURE;
}

// True means that a reply arrived; *hr is then untouched, and the caller must read the service's
// status from the reply. False means that the channel failed, with the reason in *hr.
bool Connection::Call(const std::string& name, Json args, Json* reply, HRESULT* hr) {
    // These overwrite keys of the same name in args, so a call made through a connection goes to
    // that connection's host and namespace.
    args["server"] = server_;
    args["ns"] = ns_;
    try {
        *reply = channel::Call(name, args);
        // Checked once here so that callers can read "hr" from a successful reply without testing
        // for it.
        if (!reply->is_object() || !reply->contains("hr")) {
            *hr = WBEM_E_TRANSPORT_FAILURE;
            return false;
        }
        return true;
    } catch (const channel::CallError& e) {
        *hr = ChannelFailure(e.code());
        return false;
    }
}

ClassPtr Connection::Class(std::string_view name, HRESULT* hrOut) {
    {
        // The lock covers only the search. It is released before the channel call, so a slow fetch
        // does not hold up threads whose classes are already known.
        std::lock_guard lock(mu_);
        for (const auto& c : classes_)
            if (EqualNoCase(c->name, name)) return c;
    }
    Json reply;
    HRESULT hr;
    if (!Call("wmi.class", {{"name", std::string(name)}}, &reply, &hr)) {
        if (hrOut) *hrOut = hr;
        return nullptr;
    }
    hr = reply.at("hr").get<HRESULT>();
    // Failures are not remembered; the next request for the name asks the service again.
    if (FAILED(hr)) {
        if (hrOut) *hrOut = hr;
        return nullptr;
    }
    auto c = std::make_shared<const wmi::Class>(ClassFromJson(reply.at("class")));
    std::lock_guard lock(mu_);
    // Another thread may have fetched the same class while the lock was free. The first copy is
    // kept and this one dropped, so the list has no duplicates and later callers share one object.
    for (const auto& known : classes_)
        if (EqualNoCase(known->name, c->name)) return known;
    classes_.push_back(c);
    return c;
}

// The returned function holds a bare pointer to this connection and must not outlive it. It may
// make a channel call and takes mu_, so it must not be run with that lock held. A class that
// cannot be fetched resolves to null, and the reason is lost.
ClassResolver Connection::Resolver() {
    return [this](std::string_view name) { return Class(name); };
}

}  // namespace wmi::client
