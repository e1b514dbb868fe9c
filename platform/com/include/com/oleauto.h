// OLE Automation calls: BSTR, VARIANT, SAFEARRAY and error info.
//
// Every BSTR and SAFEARRAY these calls allocate is counted per process
// (com::LiveBstrs, com::LiveSafeArrays in com/com.h) so that tests see
// what was never freed.
#pragma once

#include "com/oaidl.h"

// ---------------------------------------------------------------- BSTR
//
// A BSTR is a UTF-16 string whose byte length is the 32-bit value just
// before its first character and which is followed by a NUL character; it
// may hold NULs itself. A null BSTR is the empty string to every call.

// A copy of the NUL-terminated `text`; null for a null `text` or when
// memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters from `text` (which may hold NULs); with a null
// `text` the characters are zero.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes from `bytes` (an odd length is kept); zero bytes when
// `bytes` is null.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
// Replaces *bstr with a copy of `text`, freeing the old string. TRUE on
// success; FALSE (and *bstr unchanged) when memory runs out or bstr is null.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
// Characters, without the terminator (an odd byte length rounds down).
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------- VARIANT

#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_I1(X) ((X)->cVal)
#define V_UI1(X) ((X)->bVal)
#define V_I2(X) ((X)->iVal)
#define V_UI2(X) ((X)->uiVal)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_I8(X) ((X)->llVal)
#define V_UI8(X) ((X)->ullVal)
#define V_INT(X) ((X)->intVal)
#define V_UINT(X) ((X)->uintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R8(X) ((X)->dblVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_ERROR(X) ((X)->scode)
#define V_DATE(X) ((X)->date)
#define V_BSTR(X) ((X)->bstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_ARRAY(X) ((X)->parray)
#define V_BYREF(X) ((X)->byref)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_I4REF(X) ((X)->plVal)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02      // VT_BOOL to text gives "True"/"False" in place of "-1"/"0"
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10      // as VARIANT_ALPHABOOL (the English words)

// Sets the tag to VT_EMPTY without looking at the old value.
void VariantInit(VARIANT* v);
// Frees what the VARIANT owns (string, reference, array) and makes it
// VT_EMPTY. DISP_E_BADVARTYPE for a tag it does not know (nothing freed),
// DISP_E_ARRAYISLOCKED for a locked array (the VARIANT is left as it was).
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then copies `src` into it: strings and arrays are copied,
// interfaces gain a reference; VT_BYREF values are copied as the pointer.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a VT_BYREF source gives the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts `src` to type `vt` into `dest` (which may be `src`); `dest` is
// cleared first only when the conversion succeeds, and left alone when it
// fails. A VT_BYREF source converts the value it points at. Targets: the
// integer types, VT_R4, VT_R8, VT_BOOL, VT_BSTR (decimal text; a boolean
// gives "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL), VT_EMPTY and
// VT_NULL (from any value but an interface), VT_UNKNOWN and VT_DISPATCH
// (from an interface, by QueryInterface), and an array to an array of the
// same type (a copy). VT_EMPTY reads as 0 or ""; text reads as decimal
// (sign, fraction, exponent, surrounding blanks) and, for VT_BOOL, as
// "True"/"False" in any case too. Reals round to integers half to even;
// true is -1, all bits set in an unsigned target. Results: DISP_E_OVERFLOW
// for a value out of the target's range, DISP_E_TYPEMISMATCH for text that
// is no number (or no boolean) and for pairs that do not convert (VT_NULL
// to anything but VT_NULL, an interface to a number), DISP_E_BADVARTYPE for
// a type tag outside the supported set.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

// ---------------------------------------------------------------- SAFEARRAY
//
// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT,
// VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_VARIANT. The array owns its BSTR, interface
// and VARIANT elements. Indexes are given dimension by dimension in the
// order of SafeArrayCreate's bounds; the first varies fastest in memory.

// Null for an unsupported type, no dimensions, or a size that does not fit.
// Elements start zero (empty strings, null interfaces, VT_EMPTY).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees the elements, the data and the descriptor. S_OK for null;
// DISP_E_ARRAYISLOCKED (nothing freed) while it is locked.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// `dim` counts from 1; DISP_E_BADINDEX outside 1..cDims.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound);
// The lock count: while it is nonzero the array cannot be destroyed.
// E_UNEXPECTED for an unlock without a lock.
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array and gives its data.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// The address of one element; DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indexes, void** element);
// Copies one element out: a BSTR element is copied, an interface gains a
// reference, a VARIANT element is copied into the (uninitialised) VARIANT
// at `value`. DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indexes, void* value);
// Replaces one element: for VT_BSTR `value` is the BSTR itself, for
// VT_UNKNOWN/VT_DISPATCH the interface pointer, for VT_VARIANT a VARIANT*,
// else a pointer to the value. The old element is freed, the new one copied.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indexes, void* value);
// A deep copy; *out is null for a null `psa`.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);

// ---------------------------------------------------------------- error info

// Replaces the calling thread's error info (null clears it); `reserved` is 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands over the thread's error info and clears it: S_OK, or S_FALSE and
// null when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
// A new, empty error-info object; query it for IErrorInfo to set it.
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
