// The WMI client interfaces of every program: IWbemLocator, IWbemServices,
// IEnumWbemClassObject, IWbemClassObject and IMofCompiler, with Windows'
// method order and results.
//
// CLSID_WbemLocator and CLSID_MofCompiler are in-process classes of the
// modules "wbemprox.dll" and "mofd.dll", which every program that uses
// these names provides (they register with COM when the program starts);
// each lab host carries their keys under HKCR. A locator reaches the WMI
// service of its host, or of another lab host by name, over the lab's
// channel; each call is one round trip, and a batch of Next is one call.
// Objects travel by value: an IWbemClassObject is a local copy.
//
// CIM values as VARIANTs: uint8 VT_UI1; sint8, uint16, sint16, uint32 and
// sint32 VT_I4 (a uint32 with bit 31 set is negative); char16 VT_I2;
// uint64 and sint64 decimal text (VT_BSTR); real32 VT_R4, real64 VT_R8;
// boolean VT_BOOL; string and datetime VT_BSTR; objects VT_UNKNOWN
// (IWbemClassObject); arrays SAFEARRAYs of those (VT_ARRAY | type); no
// value VT_NULL. Put takes the same forms and any integer VARIANT whose
// value fits; anything else is WBEM_E_TYPE_MISMATCH, and a string longer
// than its property's MaxLen (or max) is WBEM_E_INVALID_PARAMETER.
//
// No method throws; a lab that cannot be reached gives
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) (0x800706BA).
#pragma once

#include "com/comptr.h"
#include "com/objbase.h"
#include "com/oleauto.h"
#include "wmi/wbemerr.h"

using CIMTYPE = LONG;
#define CIM_FLAG_ARRAY 0x2000
#define CIM_SINT8 16
#define CIM_UINT8 17
#define CIM_SINT16 2
#define CIM_UINT16 18
#define CIM_SINT32 3
#define CIM_UINT32 19
#define CIM_SINT64 20
#define CIM_UINT64 21
#define CIM_REAL32 4
#define CIM_REAL64 5
#define CIM_BOOLEAN 11
#define CIM_STRING 8
#define CIM_DATETIME 101
#define CIM_REFERENCE 102
#define CIM_CHAR16 103
#define CIM_OBJECT 13

#define WBEM_E_INVALID_QUERY_TYPE HResult(0x80041018u)
#define WBEM_FLAG_NO_FLAVORS 0x1

struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemQualifierSet;

// The published identifiers of the classes and interfaces.
extern const CLSID CLSID_WbemLocator;   // {4590F811-1D3A-11D0-891F-00AA004B2E24}
extern const CLSID CLSID_MofCompiler;   // {6DAF9757-2E37-11D2-AEC9-00C04FB68820}
inline constexpr IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_IMofCompiler = {0x6DAF974E, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

struct IWbemClassObject : IUnknown {
    virtual HRESULT GetQualifierSet(IWbemQualifierSet** qualifiers) = 0;
    // *type and *flavor may be null. Unknown property: WBEM_E_NOT_FOUND.
    // "__CLASS" gives the class name.
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    // `type` 0 keeps the property's type. See the header for the VARIANTs taken.
    virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
    virtual HRESULT Delete(LPCWSTR name) = 0;
    // The property names (a SAFEARRAY of BSTR the caller destroys): all,
    // WBEM_FLAG_KEYS_ONLY the keys, or with a qualifier name and
    // WBEM_FLAG_ONLY_IF_TRUE those carrying it.
    virtual HRESULT GetNames(LPCWSTR qualifierName, LONG flags, VARIANT* qualifierValue, SAFEARRAY** names) = 0;
    virtual HRESULT BeginEnumeration(LONG flags) = 0;
    // WBEM_S_NO_MORE_DATA after the last property.
    virtual HRESULT Next(LONG flags, BSTR* name, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    virtual HRESULT EndEnumeration() = 0;
    virtual HRESULT GetPropertyQualifierSet(LPCWSTR property, IWbemQualifierSet** qualifiers) = 0;
    virtual HRESULT Clone(IWbemClassObject** copy) = 0;
    // The object in MOF text (a BSTR the caller frees).
    virtual HRESULT GetObjectText(LONG flags, BSTR* text) = 0;
    virtual HRESULT SpawnDerivedClass(LONG flags, IWbemClassObject** newClass) = 0;
    virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
    virtual HRESULT CompareTo(LONG flags, IWbemClassObject* other) = 0;
    virtual HRESULT GetPropertyOrigin(LPCWSTR name, BSTR* className) = 0;
    virtual HRESULT InheritsFrom(LPCWSTR ancestor) = 0;
    // The method's in- and out-parameter classes (null when it has none);
    // unknown method: WBEM_E_NOT_FOUND.
    virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** inSignature,
                              IWbemClassObject** outSignature) = 0;
    virtual HRESULT PutMethod(LPCWSTR name, LONG flags, IWbemClassObject* inSignature,
                              IWbemClassObject* outSignature) = 0;
    virtual HRESULT DeleteMethod(LPCWSTR name) = 0;
    virtual HRESULT BeginMethodEnumeration(LONG flags) = 0;
    virtual HRESULT NextMethod(LONG flags, BSTR* name, IWbemClassObject** inSignature,
                               IWbemClassObject** outSignature) = 0;
    virtual HRESULT EndMethodEnumeration() = 0;
    virtual HRESULT GetMethodQualifierSet(LPCWSTR method, IWbemQualifierSet** qualifiers) = 0;
    virtual HRESULT GetMethodOrigin(LPCWSTR methodName, BSTR* className) = 0;
};

struct IEnumWbemClassObject : IUnknown {
    virtual HRESULT Reset() = 0;
    // Up to `count` objects within `timeout` ms (WBEM_INFINITE: no limit):
    // WBEM_S_NO_ERROR with all of them, WBEM_S_FALSE with fewer at the end,
    // WBEM_S_TIMEDOUT with fewer when the time ran out, or the query's error.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
    virtual HRESULT NextAsync(ULONG count, IWbemObjectSink* sink) = 0;
    virtual HRESULT Clone(IEnumWbemClassObject** copy) = 0;
    virtual HRESULT Skip(LONG timeout, ULONG count) = 0;
};

struct IWbemServices : IUnknown {
    virtual HRESULT OpenNamespace(const BSTR ns, LONG flags, IWbemContext* ctx, IWbemServices** services,
                                  IWbemCallResult** result) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* sink) = 0;
    virtual HRESULT QueryObjectSink(LONG flags, IWbemObjectSink** sink) = 0;
    // A class ("ZANTOR_LUNINFO") or an instance ("ZANTOR_LUNINFO.InstanceName=\"...\"").
    virtual HRESULT GetObject(const BSTR path, LONG flags, IWbemContext* ctx, IWbemClassObject** object,
                              IWbemCallResult** result) = 0;
    virtual HRESULT GetObjectAsync(const BSTR path, LONG flags, IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    virtual HRESULT PutClass(IWbemClassObject* object, LONG flags, IWbemContext* ctx, IWbemCallResult** result) = 0;
    virtual HRESULT PutClassAsync(IWbemClassObject* object, LONG flags, IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    virtual HRESULT DeleteClass(const BSTR cls, LONG flags, IWbemContext* ctx, IWbemCallResult** result) = 0;
    virtual HRESULT DeleteClassAsync(const BSTR cls, LONG flags, IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    virtual HRESULT CreateClassEnum(const BSTR superclass, LONG flags, IWbemContext* ctx,
                                    IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT CreateClassEnumAsync(const BSTR superclass, LONG flags, IWbemContext* ctx,
                                         IWbemObjectSink* sink) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                                IWbemCallResult** result) = 0;
    virtual HRESULT PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext* ctx,
                                     IWbemObjectSink* sink) = 0;
    virtual HRESULT DeleteInstance(const BSTR path, LONG flags, IWbemContext* ctx, IWbemCallResult** result) = 0;
    virtual HRESULT DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR cls, LONG flags, IWbemContext* ctx,
                                       IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT CreateInstanceEnumAsync(const BSTR cls, LONG flags, IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    // `language` must be "WQL" (WBEM_E_INVALID_QUERY_TYPE otherwise).
    // With WBEM_FLAG_RETURN_IMMEDIATELY the class's errors come from Next.
    virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                              IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT ExecQueryAsync(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                                   IWbemObjectSink* sink) = 0;
    virtual HRESULT ExecNotificationQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                                          IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, LONG flags,
                                               IWbemContext* ctx, IWbemObjectSink* sink) = 0;
    // `in` is an instance of the method's in-parameter class (GetMethod,
    // then SpawnInstance), or null.
    virtual HRESULT ExecMethod(const BSTR objectPath, const BSTR methodName, LONG flags, IWbemContext* ctx,
                               IWbemClassObject* in, IWbemClassObject** out, IWbemCallResult** result) = 0;
    virtual HRESULT ExecMethodAsync(const BSTR objectPath, const BSTR methodName, LONG flags, IWbemContext* ctx,
                                    IWbemClassObject* in, IWbemObjectSink* sink) = 0;
};

struct IWbemLocator : IUnknown {
    // `ns`: "root\wmi", "root\cimv2", "root\default", each optionally
    // after "\\HOST\" ("\\.\" or the own host's name is local). Unknown
    // namespace: WBEM_E_INVALID_NAMESPACE; a host that refuses this one:
    // WBEM_E_ACCESS_DENIED; an unknown host: 0x800706BA.
    virtual HRESULT ConnectServer(const BSTR ns, const BSTR user, const BSTR password, const BSTR locale,
                                  LONG securityFlags, const BSTR authority, IWbemContext* ctx,
                                  IWbemServices** services) = 0;
};

struct WBEM_COMPILE_STATUS_INFO {
    LONG lPhaseError;  // 0 none, 1 the text does not parse, 2 the classes were refused
    HRESULT hRes;
    LONG ObjectNum;
    LONG FirstLine;
    LONG LastLine;
    DWORD dwOutFlags;
};

struct IMofCompiler : IUnknown {
    // Compiles MOF text into a namespace ("root\default" or
    // "\\HOST\root\wmi"; a "#pragma namespace" in the text wins): S_OK, or
    // WBEM_S_FALSE with *info saying where it failed (FirstLine/LastLine
    // the line of the error); with WBEM_FLAG_CONSOLE_PRINT the error is
    // also written to standard output as "line:column: message".
    virtual HRESULT CompileFile(LPWSTR fileName, LPWSTR serverAndNamespace, LPWSTR user, LPWSTR authority,
                                LPWSTR password, LONG optionFlags, LONG classFlags, LONG instanceFlags,
                                WBEM_COMPILE_STATUS_INFO* info) = 0;
    virtual HRESULT CompileBuffer(LONG bufferSize, BYTE* buffer, LPWSTR serverAndNamespace, LPWSTR user,
                                  LPWSTR authority, LPWSTR password, LONG optionFlags, LONG classFlags,
                                  LONG instanceFlags, WBEM_COMPILE_STATUS_INFO* info) = 0;
    virtual HRESULT CreateBMOF(LPWSTR textFileName, LPWSTR bmofFileName, LPWSTR serverAndNamespace,
                               LONG optionFlags, LONG classFlags, LONG instanceFlags,
                               WBEM_COMPILE_STATUS_INFO* info) = 0;
};

COM_INTERFACE_IID(IWbemLocator, IID_IWbemLocator);
COM_INTERFACE_IID(IWbemServices, IID_IWbemServices);
COM_INTERFACE_IID(IWbemClassObject, IID_IWbemClassObject);
COM_INTERFACE_IID(IEnumWbemClassObject, IID_IEnumWbemClassObject);
COM_INTERFACE_IID(IMofCompiler, IID_IMofCompiler);
