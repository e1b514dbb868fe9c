// The library's shared pieces: the process-wide state, the log, and the
// helpers every family uses to read WMI values (each read that fails is
// logged with its where-text and the WMI result).
#pragma once

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "com/comptr.h"
#include "com/objbase.h"
#include "com/oleauto.h"
#include "quillon/quillon.h"

namespace quillon {

using com::ComPtr;

// Between DSMInitialize and DSMUninitialize.
struct State {
    ComPtr<IWbemLocator> locator;
    ComPtr<IWbemServices> wmi;    // root\wmi
    ComPtr<IWbemServices> cimv2;  // root\cimv2
    ComPtr<IMofCompiler> mof;
    ULONG mpioLunCount = 0;
    std::set<std::u16string> serials;  // of the last ZantorGetAllLunsEx
};
State& G();

// The log (ReportError) with a where-text given as UTF-16 literal.
inline void Log(std::u16string_view where, ULONG code) { ReportError(std::u16string(where).c_str(), code); }
inline void Log(std::u16string_view where, HRESULT hr) { Log(where, static_cast<ULONG>(hr)); }

// The connection an export needs; logs "<export>" with 26 and gives null
// when it is not up (before DSMInitialize, after DSMUninitialize, or a
// namespace that failed to connect).
IWbemServices* Wmi(std::u16string_view exportName);
IWbemServices* Cimv2(std::u16string_view exportName);

// An exception that reached an export (the library's own storage could not
// be had): it ends there, logged as "<export>" with 7, and 7 is the answer.
ULONG ExportFailure(std::u16string_view exportName) noexcept;

// A null out-argument: logs "<export>" with 2 and answers 2.
ULONG InvalidArgument(std::u16string_view exportName);

// A VARIANT cleared when it goes.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    VARIANT* operator&() { return &v; }
};

// A BSTR freed when it goes.
struct Bstr {
    BSTR b = nullptr;
    explicit Bstr(std::u16string_view s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// Zero-filled task memory of `head` bytes plus `count` elements of
// `element` bytes, with the arithmetic checked; null when the size does
// not compute or cannot be had.
void* TaskAllocZero(size_t head, uint64_t count, size_t element);

// ---- reading properties. Each returns the WMI result (S_OK when read);
// a value of a type the caller cannot use gives WBEM_E_TYPE_MISMATCH. A
// failure is logged with `where` unless it is empty.
HRESULT GetValue(IWbemClassObject* o, const char16_t* name, std::u16string_view where, VARIANT* v,
                 CIMTYPE* type = nullptr);
HRESULT ReadU32(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ULONG* out);
HRESULT ReadU64(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ULONGLONG* out);
HRESULT ReadBool(IWbemClassObject* o, const char16_t* name, std::u16string_view where, bool* out);
// As text (VariantToText with plain set), cut to fit `capacity` units with
// the terminator.
HRESULT ReadText(IWbemClassObject* o, const char16_t* name, std::u16string_view where, WCHAR* field, size_t capacity);
HRESULT ReadString(IWbemClassObject* o, const char16_t* name, std::u16string_view where, std::u16string* out);
HRESULT ReadObject(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ComPtr<IWbemClassObject>* out);
// An array of objects, at most `max` of them: WBEM_E_TYPE_MISMATCH (not
// logged) when the value is not one.
HRESULT ReadObjects(IWbemClassObject* o, const char16_t* name, std::u16string_view where, size_t max,
                    std::vector<ComPtr<IWbemClassObject>>* out);
// A byte array copied whole only when it holds at most `capacity` bytes.
HRESULT ReadBytes(IWbemClassObject* o, const char16_t* name, std::u16string_view where, UCHAR* out, size_t capacity);

bool VariantU32(const VARIANT& v, ULONG* out);

// ---- VARIANT helpers.
std::optional<std::u16string> VariantToText(const VARIANT& v, bool plain);
size_t SafeArrayToArray(SAFEARRAY* array, ComPtr<IWbemClassObject>* elements, size_t capacity);
size_t SafeArrayToBytes(SAFEARRAY* array, UCHAR* bytes, size_t capacity);

// ---- enumerations.
HRESULT EnumClass(IWbemServices* s, const char16_t* cls, ComPtr<IEnumWbemClassObject>* e);
HRESULT ExecWql(IWbemServices* s, std::u16string_view wql, ComPtr<IEnumWbemClassObject>* e);
// One object with an infinite wait: S_OK with *o, else the end (WBEM_S_FALSE)
// or the failure, with *o null.
HRESULT NextOne(IEnumWbemClassObject* e, ComPtr<IWbemClassObject>* o);

// ---- names.
// A WQL string literal: the text in double quotes, each \ and " escaped.
std::u16string WqlLiteral(std::u16string_view text);
// "SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = "<serial>"".
std::u16string SerialQuery(std::u16string_view serial);
std::u16string DoubleBackslashes(std::u16string_view s);
// Copies text into a fixed field, cut to fit, terminated.
void CopyText(WCHAR* field, size_t capacity, std::u16string_view text);
std::u16string_view TextOf(const WCHAR* s, size_t capacity);

// The objects' quoted instance name ("\"...\"", backslashes doubled).
HRESULT QuotedInstanceName(IWbemClassObject* o, std::u16string_view where, std::u16string* out);

// ---- shared between families.
// Allocates the record with room for the LUN's paths + 1 (*room: the count
// the room was taken from) and fills its LunInfo.
ULONG ParseLunInfoKaldo(IWbemClassObject* lun, PZANTOR_DISKINFO* disk, ULONG* room);
// The quoted instance name of the LUN with exactly this serial, into a
// caller text of `capacity` units (260 for the callers); 27 when none.
ULONG GetInstance_for_SerialNo(const WCHAR* serial, WCHAR* quoted, size_t capacity);
// The first ZANTOR_LUNINFO object whose serial number equals `serial`
// exactly: 0, or 27 (the query failed, or ended without a match: logged
// under the part of `where` before its ":" with 27), 43 when it timed out,
// 22 when the class does not exist (both logged with `where`).
ULONG FindLunBySerial(IWbemServices* s, const WCHAR* serial, std::u16string_view where,
                      ComPtr<IWbemClassObject>* lun);

}  // namespace quillon
