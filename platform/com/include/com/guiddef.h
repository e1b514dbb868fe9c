// Interface and class identifiers: GUIDs under the names COM gives them.
#pragma once

#include "nt/ntdef.h"

using IID = GUID;
using CLSID = GUID;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// IID and CLSID are aliases of GUID, so these three are interchangeable and the compiler accepts a
// class identifier compared with an interface identifier.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
// Defined through == so that the two cannot disagree; the aliases make it serve IID and CLSID too.
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
