// The client side's own pieces: a connection to a namespace of a host, and
// the local object behind IWbemClassObject.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "com/object.h"
#include "wmi/schema.h"
#include "wmi/wbemcli.h"
#include "wmi/wire.h"

namespace wmi::client {

// One namespace of one host, shared by a services object, its enumerators
// and its objects. Classes are fetched once and kept.
class Connection {
public:
    Connection(std::string server, std::string ns) : server_(std::move(server)), ns_(std::move(ns)) {}

    const std::string& Server() const { return server_; }
    const std::string& Namespace() const { return ns_; }
    // A "wmi.*" call with the server and namespace added; the channel's
    // failures become *hr (the lab unreachable: 0x800706BA).
    bool Call(const std::string& name, Json args, Json* reply, HRESULT* hr);
    // The class, fetched on first use; null (with *hr) when the service has none.
    ClassPtr Class(std::string_view name, HRESULT* hr = nullptr);
    ClassResolver Resolver();

private:
    std::string server_, ns_;
    std::mutex mu_;
    std::vector<ClassPtr> classes_;  // a namespace's few classes: a short list
};

// HRESULT of a failed channel call.
HRESULT ChannelFailure(uint32_t code);

class ClassObject : public com::Object<IWbemClassObject> {
public:
    explicit ClassObject(ObjectPtr object) : object_(std::move(object)) {}
    const ObjectPtr& Data() const { return object_; }

    HRESULT GetQualifierSet(IWbemQualifierSet** qualifiers) override;
    HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override;
    HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override;
    HRESULT Delete(LPCWSTR name) override;
    HRESULT GetNames(LPCWSTR qualifierName, LONG flags, VARIANT* qualifierValue, SAFEARRAY** names) override;
    HRESULT BeginEnumeration(LONG flags) override;
    HRESULT Next(LONG flags, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) override;
    HRESULT EndEnumeration() override;
    HRESULT GetPropertyQualifierSet(LPCWSTR property, IWbemQualifierSet** qualifiers) override;
    HRESULT Clone(IWbemClassObject** copy) override;
    HRESULT GetObjectText(LONG flags, BSTR* text) override;
    HRESULT SpawnDerivedClass(LONG flags, IWbemClassObject** newClass) override;
    HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) override;
    HRESULT CompareTo(LONG flags, IWbemClassObject* other) override;
    HRESULT GetPropertyOrigin(LPCWSTR name, BSTR* className) override;
    HRESULT InheritsFrom(LPCWSTR ancestor) override;
    HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** inSignature, IWbemClassObject** outSignature) override;
    HRESULT PutMethod(LPCWSTR name, LONG flags, IWbemClassObject* inSignature, IWbemClassObject* outSignature) override;
    HRESULT DeleteMethod(LPCWSTR name) override;
    HRESULT BeginMethodEnumeration(LONG flags) override;
    HRESULT NextMethod(LONG flags, BSTR* name, IWbemClassObject** inSignature, IWbemClassObject** outSignature) override;
    HRESULT EndMethodEnumeration() override;
    HRESULT GetMethodQualifierSet(LPCWSTR method, IWbemQualifierSet** qualifiers) override;
    HRESULT GetMethodOrigin(LPCWSTR methodName, BSTR* className) override;

protected:
    void* QueryOther(REFIID iid) override;

private:
    ObjectPtr object_;
    size_t enumAt_ = 0;
    bool enumerating_ = false;
};

// A new IWbemClassObject holding a reference, for an out argument.
IWbemClassObject* NewClassObject(ObjectPtr object);
// The object behind an IWbemClassObject of this process; null for another kind.
ObjectPtr ObjectOf(IWbemClassObject* object);

// A value as Windows gives it in a VARIANT, and back (WBEM_E_TYPE_MISMATCH
// for a VARIANT the property cannot take).
HRESULT ToVariant(const Property& p, const Value& v, VARIANT* out);
HRESULT FromVariant(const Property& p, const VARIANT* in, Value* out);
// The object as MOF text ("instance of X\n{\n\tName = value;\n};\n").
std::string ObjectText(const Object& o, int indent = 0);

}  // namespace wmi::client
