// The host side of the programs' WMI calls ("wmi.*"). Each call names the
// server it is for ("" for the caller's own host) and is routed, with the
// remote-caller check, to that host's service. Results carry the HRESULT
// in "hr"; a malformed call is refused by the channel.

#include "channel/channel.h"
#include "nt/winerror.h"
#include "wmi/service.h"

using channel::Json;

namespace wmi {

namespace {

// The service the call is for, or a reply with the routing failure.
Service* Target(host::HostBinding& h, const Json& a, Json* refusal) {
    // A host without a WMI service ends the call with an exception, so a null result from here
    // means that routing failed and the reply is already filled in.
    if (h.wmi == nullptr) throw channel::CallError(ERROR_INVALID_FUNCTION, "host " + h.name + " has no WMI service");
    HRESULT hr;
    // A missing "server" key reads as the empty string, the same as naming the caller's own host.
    Service* s = h.wmi->Route(h.name, a.value("server", std::string()), &hr);
    if (!s) *refusal = {{"hr", hr}};
    return s;
}

Json Hr(HRESULT hr) { return {{"hr", hr}}; }

// The in-parameters of a method as the client sends them: values in the
// order of the method's in-parameter class.
ObjectPtr InParameters(Service& s, const std::string& ns, const std::string& path, const std::string& method,
                       const Json& values) {
    // Null stands for "no in-parameters". An unparsable path, an unknown class or an unknown
    // method also gives null, so the status for those comes from ExecMethod, which gets the same
    // path and method.
    if (values.is_null()) return nullptr;
    auto p = ParseObjectPath(path);
    ClassPtr cls;
    if (!p || FAILED(s.GetClass(ns, p->className, &cls))) return nullptr;
    const Method* m = cls->FindMethod(method);
    if (!m) return nullptr;
    // The client builds its parameter class from the method with the same arguments. That shared
    // order is what lets bare values travel without their names.
    auto inClass = std::make_shared<const Class>(ParameterClass(*m, true, "__PARAMETERS"));
    auto o = Object::NewInstance(inClass);
    // The count must match exactly: a method with three in-parameters needs an array of three, and
    // a shorter one is refused rather than padded.
    if (!values.is_array() || values.size() != inClass->properties.size())
        throw channel::CallError(ERROR_INVALID_PARAMETER, "the in-parameters do not fit " + method);
    // Classes are looked up in the caller's namespace, and an unknown one resolves to null. The
    // lambda holds references to s and ns, so it must not outlive this call.
    const ClassResolver resolve = [&s, &ns](std::string_view name) {
        ClassPtr c;
        return SUCCEEDED(s.GetClass(ns, name, &c)) ? c : nullptr;
    };
    // Position decides the match: values[i] is converted by the type of property i.
    for (size_t i = 0; i < values.size(); ++i) o->values[i] = ValueFromJson(values[i], inClass->properties[i], resolve);
    return o;
}

}  // namespace

void RegisterCalls() {
    // Only checks that the namespace can be used. The reply carries no handle, so each later call
    // names its server and namespace again.
    channel::RegisterHandler("wmi.connect", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        return s ? Hr(s->CheckNamespace(a.at("ns").get<std::string>())) : r;
    });
    channel::RegisterHandler("wmi.class", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        ClassPtr c;
        HRESULT hr = s->GetClass(a.at("ns").get<std::string>(), a.at("name").get<std::string>(), &c);
        r = Hr(hr);
        // The class is added only on success; a client has to read "hr" before it looks for
        // "class".
        if (SUCCEEDED(hr)) r["class"] = ClassToJson(*c);
        return r;
    });
    channel::RegisterHandler("wmi.query", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        uint64_t id = 0;
        // A "wql" key selects the query form, even if "class" is there too. Without it "class" is
        // required. "defer" is false unless the client sends it.
        HRESULT hr = a.contains("wql")
                         ? s->ExecQuery(a.at("ns").get<std::string>(), a["wql"].get<std::string>(),
                                        a.value("defer", false), &id)
                         : s->CreateInstanceEnum(a.at("ns").get<std::string>(), a.at("class").get<std::string>(),
                                                 a.value("defer", false), &id);
        r = Hr(hr);
        // The id names the service's enumeration in later "wmi.next" and "wmi.close" calls, and is
        // sent only when one was started.
        if (SUCCEEDED(hr)) r["id"] = id;
        return r;
    });
    channel::RegisterHandler("wmi.next", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        std::vector<Item> items;
        HRESULT hr = s->Next(a.at("id").get<uint64_t>(), a.at("count").get<uint32_t>(), a.at("timeout").get<uint32_t>(),
                             &items);
        r = Hr(hr);
        // The array is sent whatever the status, empty if nothing came, because the client reads
        // "objects" before it acts on "hr".
        Json objects = Json::array();
        // ToJson is called on an rvalue, so the items count as used up after this loop.
        for (auto& i : items) objects.push_back(std::move(i).ToJson());
        r["objects"] = std::move(objects);
        return r;
    });
    channel::RegisterHandler("wmi.close", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        // Nothing from CloseEnum reaches the reply; once routing succeeds the client is told the
        // close worked.
        s->CloseEnum(a.at("id").get<uint64_t>());
        return Hr(WBEM_S_NO_ERROR);
    });
    channel::RegisterHandler("wmi.get", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        Item item;
        HRESULT hr = s->GetObject(a.at("ns").get<std::string>(), a.at("path").get<std::string>(), &item);
        r = Hr(hr);
        if (SUCCEEDED(hr)) r["object"] = std::move(item).ToJson();
        return r;
    });
    channel::RegisterHandler("wmi.put", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        const std::string ns = a.at("ns").get<std::string>();
        // Holds a reference to ns, so it is good only while this handler runs.
        const ClassResolver resolve = [s, &ns](std::string_view name) {
            ClassPtr c;
            return SUCCEEDED(s->GetClass(ns, name, &c)) ? c : nullptr;
        };
        ObjectPtr o;
        try {
            o = ObjectFromJson(a.at("object"), resolve);
        } catch (const std::runtime_error&) {
            // An object that cannot be decoded against its class is answered in "hr", and
            // PutInstance is not reached.
            return Hr(WBEM_E_INVALID_CLASS);
        }
        return Hr(s->PutInstance(ns, *o));
    });
    channel::RegisterHandler("wmi.method", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        const std::string ns = a.at("ns").get<std::string>(), path = a.at("path").get<std::string>(),
                          method = a.at("method").get<std::string>();
        ObjectPtr in, out;
        try {
            in = InParameters(*s, ns, path, method, a.value("in", Json()));
        } catch (const std::runtime_error&) {
            // Values that fail to convert are reported here, before the method is run.
            return Hr(WBEM_E_INVALID_PARAMETER);
        }
        HRESULT hr = s->ExecMethod(ns, path, method, in, &out);
        r = Hr(hr);
        // A method can succeed without an out object; "out" is then left out of the reply, and the
        // client tests for the key.
        if (SUCCEEDED(hr) && out) {
            Json values = Json::array();
            // Only the values go back, in property order. The client puts the names back from the
            // method's declaration.
            for (const auto& v : out->values) values.push_back(ValueToJson(v));
            r["out"] = std::move(values);
        }
        return r;
    });
    channel::RegisterHandler("wmi.compile", [](host::HostBinding& h, const Json& a) {
        Json r;
        Service* s = Target(h, a, &r);
        if (!s) return r;
        MofError e;
        HRESULT hr = s->Compile(a.at("ns").get<std::string>(), a.at("mof").get<std::string>(), &e);
        r = Hr(hr);
        // The position and message go with a failure only; the client takes the line number for
        // its compile status from here.
        if (FAILED(hr)) r["error"] = {{"line", e.line}, {"column", e.column}, {"message", e.message}};
        return r;
    });
}

}  // namespace wmi
