// The management console's interfaces: what a snap-in implements and what
// the console gives it, with the records, notifications and clipboard
// formats between them. The console host that implements the console's
// side is mmc/console.h.
//
// A snap-in is an in-process COM server. The console creates its
// component-data object (IComponentData) with CoCreateInstance from the
// registration of the host (HKLM\SOFTWARE\Microsoft\MMC\SnapIns\{clsid},
// and for an extension the value {clsid} under
// HKLM\SOFTWARE\Microsoft\MMC\NodeTypes\{node type}\Extensions\NameSpace,
// ContextMenu or ToolBar), and one component (IComponent) per view.
//
// Order of the console's calls:
//   load:      CoCreateInstance(IID_IComponentData); IComponentData::Initialize(the console's
//              IUnknown); on first need IComponentData::CreateComponent, IComponent::Initialize(IConsole).
//   expand:    IComponentData::Notify(data object of the item, MMCN_EXPAND, TRUE, HSCOPEITEM) to the
//              item's owner, then to each namespace extension of the item's node type (the same data
//              object, the owner's). An item is expanded when it opens in the tree, when it is first
//              selected, or by IConsoleNameSpace2::Expand; closing it sends MMCN_EXPAND with FALSE.
//              An item whose children were deleted (DeleteItem(item, FALSE)) is expanded afresh, and
//              every extension that added children under it gets MMCN_REMOVE_CHILDREN (arg: the item)
//              first.
//   select:    to the component of the previous selection MMCN_SELECT MAKELONG(bScope, FALSE) and
//              MMCN_SHOW FALSE; then to the new item's component GetResultViewType, MMCN_ADD_IMAGES
//              (arg: the result IImageList, param: the item), MMCN_SHOW TRUE (param: the item),
//              MMCN_SELECT MAKELONG(bScope, TRUE); then each control-bar owner (the component and the
//              node type's tool-bar extensions) IExtendControlbar::ControlbarNotify(MMCN_SELECT,
//              MAKELONG(bScope, TRUE), the data object).
//   menu:      IExtendContextMenu::AddMenuItems on the owner (the component data for a scope item,
//              the component for a result row; CCM_INSERTIONALLOWED_TOP|NEW|TASK|VIEW), then on the
//              node type's context-menu extensions (NEW|TASK); the chosen item's Command(id, data
//              object) goes to the snap-in that added it.
//   verbs:     Refresh sends MMCN_REFRESH, Delete MMCN_DELETE, Help MMCN_CONTEXTHELP to the component
//              of the selected item (data object of the item, arg and param 0); only while the snap-in
//              enabled the verb (IConsoleVerb) for the selection (Help is always there).
//   views:     IConsole::UpdateAllViews(data object, data, hint) sends MMCN_VIEW_CHANGE(data, hint)
//              with that data object to every component of the calling snap-in, at once.
//   close:     IExtendControlbar::SetControlbar(null); IComponent::Destroy(0); IComponentData::Destroy;
//              then the console releases what it holds.
//
// Reference rules the console keeps:
//   - An interface the console passes in a call (IConsole to Initialize, IImageList in
//     MMCN_ADD_IMAGES, IContextMenuCallback, IControlbar, data objects) is valid for that call;
//     a snap-in that keeps one AddRefs it and releases it by Destroy at the latest. Console
//     objects kept after the console closed answer E_UNEXPECTED.
//   - An interface the snap-in hands out (CreateComponent, QueryDataObject) carries one reference
//     that the console releases.
//   - Texts: SCOPEDATAITEM/RESULTDATAITEM texts the snap-in fills in GetDisplayInfo stay the
//     snap-in's (the console copies them at once). Texts the snap-in returns through an LPOLESTR*
//     (GetResultViewType, ISnapinHelp, ISnapinAbout) are CoTaskMemAlloc'd and freed by the
//     console; the console's IHeaderCtrl::GetColumnText gives a text the snap-in frees.
//     IDisplayHelp::ShowTopic does not take over its argument.
//   - Global memory of a data transfer: GetDataHere fills the caller's HGLOBAL; GetData gives one
//     that the caller frees with ReleaseStgMedium.
//   - The bitmaps given to ImageListSetStrip, IToolbar::AddBitmap are copied; the snap-in keeps
//     and deletes its own.
//   - HSCOPEITEM and HRESULTITEM values are the console's: never reused while the console runs.
#pragma once

#include "com/comptr.h"
#include "com/objbase.h"
#include "mmc/winuser.h"

// ---------------------------------------------------------------- data transfer

struct IEnumFORMATETC;
struct IEnumSTATDATA;
struct IAdviseSink;
struct IStream;
struct IStorage;
struct DVTARGETDEVICE;

#define DVASPECT_CONTENT 1u
#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u
#define TYMED_FILE 2u
#define TYMED_ISTREAM 4u

struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

struct STGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

// Frees what the medium holds (a global block with GlobalFree) unless
// pUnkForRelease is set, which is released instead; the medium becomes
// TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM* medium);

#define DV_E_FORMATETC HResult(0x80040064u)
#define DV_E_TYMED HResult(0x80040069u)
#define DV_E_LINDEX HResult(0x80040068u)
#define DV_E_DVASPECT HResult(0x8004006Bu)
#define STG_E_MEDIUMFULL HResult(0x80030070u)
#define OLE_E_ADVISENOTSUPPORTED HResult(0x80040003u)

// {0000010E-0000-0000-C000-000000000046}
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IDataObject : IUnknown {
    // The data in a new medium that the caller releases.
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    // The data written into the caller's medium (an HGLOBAL the caller
    // allocated): STG_E_MEDIUMFULL when it does not fit.
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** advise) = 0;
};
using LPDATAOBJECT = IDataObject*;

// The console's clipboard formats, registered by name with
// RegisterClipboardFormatW. Data: CCF_NODETYPE a GUID (16 bytes);
// CCF_SZNODETYPE and CCF_DISPLAY_NAME a UTF-16 text with its NUL;
// CCF_SNAPIN_CLASSID a CLSID; MMC_SNAPIN_MACHINE_NAME the UTF-16 name of
// the computer the node manages with its NUL (empty for the local
// computer), answered by the console's host nodes.
inline constexpr const WCHAR* CCF_NODETYPE = u"CCF_NODETYPE";
inline constexpr const WCHAR* CCF_SZNODETYPE = u"CCF_SZNODETYPE";
inline constexpr const WCHAR* CCF_DISPLAY_NAME = u"CCF_DISPLAY_NAME";
inline constexpr const WCHAR* CCF_SNAPIN_CLASSID = u"CCF_SNAPIN_CLASSID";
inline constexpr const WCHAR* CCF_GETOBJECTDATA = u"CCF_GETOBJECTDATA";
inline constexpr const WCHAR* CCF_MMC_MULTISELECT_DATAOBJECT = u"CCF_MMC_MULTISELECT_DATAOBJECT";
inline constexpr const WCHAR* MMC_SNAPIN_MACHINE_NAME = u"MMC_SNAPIN_MACHINE_NAME";

// ---------------------------------------------------------------- basic types

using MMC_COOKIE = LONG_PTR;
using HSCOPEITEM = LONG_PTR;
using HRESULTITEM = LONG_PTR;

// The text a snap-in gives when the console is to ask for it
// (GetDisplayInfo).
#define MMC_CALLBACK (reinterpret_cast<LPOLESTR>(static_cast<intptr_t>(-1)))
#define MMC_TEXTCALLBACK MMC_CALLBACK
#define MMC_IMAGECALLBACK (-1)

enum DATA_OBJECT_TYPES : DWORD {
    CCT_SCOPE = 0x8000,
    CCT_RESULT = 0x8001,
    CCT_SNAPIN_MANAGER = 0x8002,
    CCT_UNINITIALIZED = 0xFFFF,
};

enum MMC_NOTIFY_TYPE : DWORD {
    MMCN_ACTIVATE = 0x8001,
    MMCN_ADD_IMAGES = 0x8002,
    MMCN_BTN_CLICK = 0x8003,
    MMCN_CLICK = 0x8004,
    MMCN_COLUMN_CLICK = 0x8005,
    MMCN_CONTEXTMENU = 0x8006,
    MMCN_CUTORMOVE = 0x8007,
    MMCN_DBLCLICK = 0x8008,
    MMCN_DELETE = 0x8009,
    MMCN_DESELECT_ALL = 0x800A,
    MMCN_EXPAND = 0x800B,
    MMCN_HELP = 0x800C,
    MMCN_MENU_BTNCLICK = 0x800D,
    MMCN_MINIMIZED = 0x800E,
    MMCN_PASTE = 0x800F,
    MMCN_PROPERTY_CHANGE = 0x8010,
    MMCN_QUERY_PASTE = 0x8011,
    MMCN_REFRESH = 0x8012,
    MMCN_REMOVE_CHILDREN = 0x8013,
    MMCN_RENAME = 0x8014,
    MMCN_SELECT = 0x8015,
    MMCN_SHOW = 0x8016,
    MMCN_VIEW_CHANGE = 0x8017,
    MMCN_SNAPINHELP = 0x8018,
    MMCN_CONTEXTHELP = 0x8019,
    MMCN_INITOCX = 0x801A,
};

// ---------------------------------------------------------------- scope and result items

#define SDI_STR 0x00002u
#define SDI_IMAGE 0x00004u
#define SDI_OPENIMAGE 0x00008u
#define SDI_STATE 0x00010u
#define SDI_PARAM 0x00020u
#define SDI_CHILDREN 0x00040u
#define SDI_PARENT 0x00000000u
#define SDI_PREVIOUS 0x10000000u
#define SDI_NEXT 0x20000000u
#define SDI_FIRST 0x08000000u

// One item of the scope tree. InsertItem reads relativeID as the parent
// (SDI_PARENT), or the sibling to insert after (SDI_PREVIOUS) or before
// (SDI_NEXT); SDI_FIRST puts a child first. The new item's id comes back
// in ID.
struct SCOPEDATAITEM {
    DWORD mask;
    LPOLESTR displayname;
    int nImage;
    int nOpenImage;
    UINT nState;
    int cChildren;
    LPARAM lParam;
    HSCOPEITEM relativeID;
    HSCOPEITEM ID;
};
using LPSCOPEDATAITEM = SCOPEDATAITEM*;

#define RDI_STR 0x0002u
#define RDI_IMAGE 0x0004u
#define RDI_STATE 0x0008u
#define RDI_PARAM 0x0010u
#define RDI_INDEX 0x0020u
#define RDI_INDENT 0x0040u

#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u

// One row of the result pane (or, with bScopeItem, a scope item shown as
// a row: the console asks its owner's component for the texts).
struct RESULTDATAITEM {
    DWORD mask;
    BOOL bScopeItem;
    HRESULTITEM itemID;
    int nIndex;
    int nCol;
    LPOLESTR str;
    int nImage;
    UINT nState;
    LPARAM lParam;
    int iIndent;
};
using LPRESULTDATAITEM = RESULTDATAITEM*;

// Column formats and widths.
#define LVCFMT_LEFT 0
#define LVCFMT_RIGHT 1
#define LVCFMT_CENTER 2
#define MMCLV_AUTO (-1)
#define MMCLV_NOPARAM (-2)

#define MMC_VIEW_OPTIONS_NONE 0

// ---------------------------------------------------------------- menus

#define MF_STRING 0x0000
#define MF_ENABLED 0x0000
#define MF_GRAYED 0x0001
#define MF_DISABLED 0x0002
#define MF_CHECKED 0x0008
#define MF_POPUP 0x0010
#define MF_MENUBARBREAK 0x0020
#define MF_MENUBREAK 0x0040
#define MF_SEPARATOR 0x0800

#define CCM_INSERTIONPOINTID_PRIMARY_TOP static_cast<LONG>(0xA0000000u)
#define CCM_INSERTIONPOINTID_PRIMARY_NEW static_cast<LONG>(0xA0000001u)
#define CCM_INSERTIONPOINTID_PRIMARY_TASK static_cast<LONG>(0xA0000002u)
#define CCM_INSERTIONPOINTID_PRIMARY_VIEW static_cast<LONG>(0xA0000003u)
#define CCM_INSERTIONPOINTID_3RDPARTY_NEW static_cast<LONG>(0x90000001u)
#define CCM_INSERTIONPOINTID_3RDPARTY_TASK static_cast<LONG>(0x90000002u)
#define CCM_INSERTIONPOINTID_ROOT_MENU static_cast<LONG>(0x80000000u)

#define CCM_INSERTIONALLOWED_TOP 0x1
#define CCM_INSERTIONALLOWED_NEW 0x2
#define CCM_INSERTIONALLOWED_TASK 0x4
#define CCM_INSERTIONALLOWED_VIEW 0x8

#define CCM_SPECIAL_SEPARATOR 0x0001
#define CCM_SPECIAL_SUBMENU 0x0002
#define CCM_SPECIAL_DEFAULT_ITEM 0x0004
#define CCM_SPECIAL_INSERTION_POINT 0x0008

// One menu item. A submenu (fSpecialFlags CCM_SPECIAL_SUBMENU, fFlags
// MF_POPUP) opens the insertion point lCommandID for the items added
// below it; a separator is MF_SEPARATOR or CCM_SPECIAL_SEPARATOR.
// Command ids are the snap-in's; the console keeps each snap-in's apart.
struct CONTEXTMENUITEM {
    LPWSTR strName;
    LPWSTR strStatusBarText;
    LONG lCommandID;
    LONG lInsertionPointID;
    LONG fFlags;
    LONG fSpecialFlags;
};
using LPCONTEXTMENUITEM = CONTEXTMENUITEM*;

// ---------------------------------------------------------------- verbs and tool bars

enum MMC_CONSOLE_VERB : DWORD {
    MMC_VERB_NONE = 0x0000,
    MMC_VERB_OPEN = 0x8000,
    MMC_VERB_COPY = 0x8001,
    MMC_VERB_PASTE = 0x8002,
    MMC_VERB_DELETE = 0x8003,
    MMC_VERB_PROPERTIES = 0x8004,
    MMC_VERB_RENAME = 0x8005,
    MMC_VERB_REFRESH = 0x8006,
    MMC_VERB_PRINT = 0x8007,
    MMC_VERB_CUT = 0x8008,
};

enum MMC_BUTTON_STATE : DWORD {
    ENABLED = 0x1,
    CHECKED = 0x2,
    HIDDEN = 0x4,
    INDETERMINATE = 0x8,
    BUTTONPRESSED = 0x10,
};

enum MMC_CONTROL_TYPE : DWORD {
    TOOLBAR = 0,
    MENUBUTTON = 1,
    COMBOBOXBAR = 2,
};

#define TBSTATE_CHECKED 0x01
#define TBSTATE_PRESSED 0x02
#define TBSTATE_ENABLED 0x04
#define TBSTATE_HIDDEN 0x08
#define TBSTATE_INDETERMINATE 0x10
#define TBSTYLE_BUTTON 0x00
#define TBSTYLE_SEP 0x01
#define TBSTYLE_CHECK 0x02

struct MMCBUTTON {
    int nBitmap;
    int idCommand;
    BYTE fsState;
    BYTE fsType;
    LPOLESTR lpButtonText;
    LPOLESTR lpTooltipText;
};
using LPMMCBUTTON = MMCBUTTON*;

// ---------------------------------------------------------------- identifiers

// Interfaces of the console (the values are this console's own).
// {3E9A1C50-0001-4D2B-9C6E-5A7B8C9D0E1F} and on, one per interface.
#define MMC_IID(n) {0x3E9A1C50, n, 0x4D2B, {0x9C, 0x6E, 0x5A, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F}}
inline constexpr IID IID_IComponentData = MMC_IID(0x0001);
inline constexpr IID IID_IComponent = MMC_IID(0x0002);
inline constexpr IID IID_IConsole = MMC_IID(0x0003);
inline constexpr IID IID_IConsole2 = MMC_IID(0x0004);
inline constexpr IID IID_IConsoleNameSpace = MMC_IID(0x0005);
inline constexpr IID IID_IConsoleNameSpace2 = MMC_IID(0x0006);
inline constexpr IID IID_IContextMenuCallback = MMC_IID(0x0007);
inline constexpr IID IID_IExtendContextMenu = MMC_IID(0x0008);
inline constexpr IID IID_IPropertySheetCallback = MMC_IID(0x0009);
inline constexpr IID IID_IPropertySheetProvider = MMC_IID(0x000A);
inline constexpr IID IID_IExtendPropertySheet = MMC_IID(0x000B);
inline constexpr IID IID_IExtendPropertySheet2 = MMC_IID(0x000C);
inline constexpr IID IID_IControlbar = MMC_IID(0x000D);
inline constexpr IID IID_IToolbar = MMC_IID(0x000E);
inline constexpr IID IID_IExtendControlbar = MMC_IID(0x000F);
inline constexpr IID IID_IResultData = MMC_IID(0x0010);
inline constexpr IID IID_IHeaderCtrl = MMC_IID(0x0011);
inline constexpr IID IID_IImageList = MMC_IID(0x0012);
inline constexpr IID IID_IConsoleVerb = MMC_IID(0x0013);
inline constexpr IID IID_IDisplayHelp = MMC_IID(0x0014);
inline constexpr IID IID_ISnapinAbout = MMC_IID(0x0015);
inline constexpr IID IID_ISnapinHelp = MMC_IID(0x0016);
inline constexpr IID IID_ISnapinHelp2 = MMC_IID(0x0017);
#undef MMC_IID

// ---------------------------------------------------------------- interfaces

struct IConsole;
struct IComponent;
struct IContextMenuCallback;
struct IControlbar;
struct IToolbar;
struct IHeaderCtrl;
struct IImageList;
struct IConsoleVerb;
struct IPropertySheetCallback;
using LPCONSOLE = IConsole*;
using LPCOMPONENT = IComponent*;
using LPCONTEXTMENUCALLBACK = IContextMenuCallback*;
using LPCONTROLBAR = IControlbar*;
using LPTOOLBAR = IToolbar*;
using LPHEADERCTRL = IHeaderCtrl*;
using LPIMAGELIST = IImageList*;
using LPCONSOLEVERB = IConsoleVerb*;
using LPPROPERTYSHEETCALLBACK = IPropertySheetCallback*;
using HPROPSHEETPAGE = struct HPROPSHEETPAGE__*;

// The snap-in's object for the scope tree.
struct IComponentData : IUnknown {
    // `console` is the console's IUnknown: query it for IConsole,
    // IConsole2, IConsoleNameSpace(2).
    virtual HRESULT Initialize(LPUNKNOWN console) = 0;
    virtual HRESULT CreateComponent(LPCOMPONENT* component) = 0;
    virtual HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
    virtual HRESULT Destroy() = 0;
    virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) = 0;
    // Fills the text (SDI_STR) of one of the snap-in's scope items.
    virtual HRESULT GetDisplayInfo(SCOPEDATAITEM* item) = 0;
    // S_OK when both name the same item.
    virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;
};
using LPCOMPONENTDATA = IComponentData*;

// The snap-in's object for one view's result pane.
struct IComponent : IUnknown {
    virtual HRESULT Initialize(LPCONSOLE console) = 0;
    virtual HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
    virtual HRESULT Destroy(MMC_COOKIE cookie) = 0;
    virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) = 0;
    // S_FALSE with a null view type: the console's standard list.
    virtual HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* viewOptions) = 0;
    // Fills the text of column nCol (RDI_STR) and the image (RDI_IMAGE)
    // of a row.
    virtual HRESULT GetDisplayInfo(RESULTDATAITEM* item) = 0;
    virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;
};

struct IConsole : IUnknown {
    virtual HRESULT SetHeader(LPHEADERCTRL header) = 0;
    virtual HRESULT SetToolbar(LPTOOLBAR toolbar) = 0;
    // The view's IResultData (through its IUnknown).
    virtual HRESULT QueryResultView(LPUNKNOWN* unknown) = 0;
    virtual HRESULT QueryScopeImageList(LPIMAGELIST* imageList) = 0;
    virtual HRESULT QueryResultImageList(LPIMAGELIST* imageList) = 0;
    virtual HRESULT UpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint) = 0;
    // Shows a message box over the main window; *result gets the button.
    virtual HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) = 0;
    virtual HRESULT QueryConsoleVerb(LPCONSOLEVERB* verb) = 0;
    virtual HRESULT SelectScopeItem(HSCOPEITEM item) = 0;
    virtual HRESULT GetMainWindow(HWND* window) = 0;
    virtual HRESULT NewWindow(HSCOPEITEM item, DWORD options) = 0;
};

struct IConsole2 : IConsole {
    virtual HRESULT Expand(HSCOPEITEM item, BOOL expand) = 0;
    virtual HRESULT IsTaskpadViewPreferred() = 0;
    // Null clears the status bar.
    virtual HRESULT SetStatusText(LPOLESTR text) = 0;
};
using LPCONSOLE2 = IConsole2*;

struct IConsoleNameSpace : IUnknown {
    virtual HRESULT InsertItem(LPSCOPEDATAITEM item) = 0;
    // Deletes the item's children, and the item itself when deleteThis.
    virtual HRESULT DeleteItem(HSCOPEITEM item, LONG deleteThis) = 0;
    virtual HRESULT SetItem(LPSCOPEDATAITEM item) = 0;
    virtual HRESULT GetItem(LPSCOPEDATAITEM item) = 0;
    // S_OK with a null child when there is none.
    virtual HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) = 0;
    virtual HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) = 0;
    virtual HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) = 0;
};
using LPCONSOLENAMESPACE = IConsoleNameSpace*;

struct IConsoleNameSpace2 : IConsoleNameSpace {
    // Expands the item in the namespace (MMCN_EXPAND if it was not).
    virtual HRESULT Expand(HSCOPEITEM item) = 0;
    virtual HRESULT AddExtension(HSCOPEITEM item, LPCLSID extension) = 0;
};
using LPCONSOLENAMESPACE2 = IConsoleNameSpace2*;

struct IContextMenuCallback : IUnknown {
    virtual HRESULT AddItem(CONTEXTMENUITEM* item) = 0;
};

struct IExtendContextMenu : IUnknown {
    // *insertionAllowed: the CCM_INSERTIONALLOWED_* bits the snap-in may use.
    virtual HRESULT AddMenuItems(LPDATAOBJECT dataObject, LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed) = 0;
    virtual HRESULT Command(LONG commandId, LPDATAOBJECT dataObject) = 0;
};
using LPEXTENDCONTEXTMENU = IExtendContextMenu*;

struct IPropertySheetCallback : IUnknown {
    virtual HRESULT AddPage(HPROPSHEETPAGE page) = 0;
    virtual HRESULT RemovePage(HPROPSHEETPAGE page) = 0;
};

struct IPropertySheetProvider : IUnknown {
    virtual HRESULT CreatePropertySheet(LPCWSTR title, BOOLEAN type, MMC_COOKIE cookie, LPDATAOBJECT dataObject,
                                        DWORD options) = 0;
    virtual HRESULT FindPropertySheet(HSCOPEITEM item, LPCOMPONENT component, LPDATAOBJECT dataObject) = 0;
    virtual HRESULT AddPrimaryPages(LPUNKNOWN unknown, BOOL createHandle, HWND notifyWindow, BOOL scopePane) = 0;
    virtual HRESULT AddExtensionPages() = 0;
    virtual HRESULT Show(LONG_PTR window, int page) = 0;
};

// Property pages. This console offers no property sheets: it never calls
// these (the Properties verb stays off).
struct IExtendPropertySheet : IUnknown {
    virtual HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle, LPDATAOBJECT dataObject) = 0;
    virtual HRESULT QueryPagesFor(LPDATAOBJECT dataObject) = 0;
};
struct IExtendPropertySheet2 : IExtendPropertySheet {
    virtual HRESULT GetWatermarks(LPDATAOBJECT dataObject, HBITMAP* watermark, HBITMAP* header, HPALETTE* palette,
                                  BOOL* stretch) = 0;
};

struct IToolbar : IUnknown {
    // Adds `images` images of cx by cy pixels from the bitmap (copied).
    virtual HRESULT AddBitmap(int images, HBITMAP bitmap, int cx, int cy, COLORREF mask) = 0;
    virtual HRESULT AddButtons(int count, LPMMCBUTTON buttons) = 0;
    virtual HRESULT InsertButton(int index, LPMMCBUTTON button) = 0;
    virtual HRESULT DeleteButton(int index) = 0;
    virtual HRESULT GetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL* value) = 0;
    virtual HRESULT SetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL value) = 0;
};

struct IControlbar : IUnknown {
    // Creates a tool bar whose clicks go to `extend` (ControlbarNotify
    // MMCN_BTN_CLICK, arg: the selection's data object, param: the
    // command id). Only TOOLBAR is offered.
    virtual HRESULT Create(MMC_CONTROL_TYPE type, IUnknown* extend, LPUNKNOWN* control) = 0;
    // Shows the control while the snap-in's selection lasts.
    virtual HRESULT Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) = 0;
    virtual HRESULT Detach(LPUNKNOWN control) = 0;
};

struct IExtendControlbar : IUnknown {
    // Null when the console lets go of the control bar.
    virtual HRESULT SetControlbar(LPCONTROLBAR controlbar) = 0;
    virtual HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
};
using LPEXTENDCONTROLBAR = IExtendControlbar*;

struct IResultData : IUnknown {
    virtual HRESULT InsertItem(LPRESULTDATAITEM item) = 0;
    virtual HRESULT DeleteItem(HRESULTITEM item, int column) = 0;
    virtual HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* item) = 0;
    // Deletes the rows this component inserted.
    virtual HRESULT DeleteAllRsltItems() = 0;
    virtual HRESULT SetItem(LPRESULTDATAITEM item) = 0;
    virtual HRESULT GetItem(LPRESULTDATAITEM item) = 0;
    virtual HRESULT GetNextItem(LPRESULTDATAITEM item) = 0;
    virtual HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) = 0;
    virtual HRESULT ModifyViewStyle(LONG add, LONG remove) = 0;
    virtual HRESULT SetViewMode(LONG mode) = 0;
    virtual HRESULT GetViewMode(LONG* mode) = 0;
    virtual HRESULT UpdateItem(HRESULTITEM item) = 0;
    virtual HRESULT Sort(int column, DWORD options, LPARAM userParam) = 0;
    virtual HRESULT SetDescBarText(LPOLESTR text) = 0;
    virtual HRESULT SetItemCount(int count, DWORD options) = 0;
};
using LPRESULTDATA = IResultData*;

struct IHeaderCtrl : IUnknown {
    // Inserts before column `column` (or at the end); width MMCLV_AUTO sizes to the title.
    virtual HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) = 0;
    virtual HRESULT DeleteColumn(int column) = 0;
    virtual HRESULT SetColumnText(int column, LPCWSTR title) = 0;
    // A task-allocated copy the caller frees.
    virtual HRESULT GetColumnText(int column, LPOLESTR* title) = 0;
    virtual HRESULT SetColumnWidth(int column, int width) = 0;
    virtual HRESULT GetColumnWidth(int column, int* width) = 0;
};

struct IImageList : IUnknown {
    virtual HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) = 0;
    // Adds the images of a strip: `small` 16 pixels a side each, `large`
    // 32, side by side, from index `start` of the snap-in's own indices.
    // The arguments are HBITMAPs passed as LONG_PTR*.
    virtual HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) = 0;
};

struct IConsoleVerb : IUnknown {
    virtual HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value) = 0;
    virtual HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value) = 0;
    virtual HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) = 0;
    virtual HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) = 0;
};

// The console's help viewer (query the console for it).
struct IDisplayHelp : IUnknown {
    // "file::/topic" (a topic of a compiled help file) or a file alone
    // (its first topic). The caller keeps its text.
    virtual HRESULT ShowTopic(LPOLESTR topic) = 0;
};

struct ISnapinAbout : IUnknown {
    virtual HRESULT GetSnapinDescription(LPOLESTR* description) = 0;
    virtual HRESULT GetProvider(LPOLESTR* name) = 0;
    virtual HRESULT GetSnapinVersion(LPOLESTR* version) = 0;
    virtual HRESULT GetSnapinImage(HICON* appIcon) = 0;
    virtual HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* smallOpen, HBITMAP* large, COLORREF* mask) = 0;
};

struct ISnapinHelp : IUnknown {
    // The compiled help file's path, task-allocated.
    virtual HRESULT GetHelpTopic(LPOLESTR* compiledHelpFile) = 0;
};
struct ISnapinHelp2 : ISnapinHelp {
    virtual HRESULT GetLinkedTopics(LPOLESTR* compiledHelpFiles) = 0;
};

COM_INTERFACE_IID(IDataObject, IID_IDataObject);
COM_INTERFACE_IID(IComponentData, IID_IComponentData);
COM_INTERFACE_IID(IComponent, IID_IComponent);
COM_INTERFACE_IID(IConsole, IID_IConsole);
COM_INTERFACE_IID(IConsole2, IID_IConsole2);
COM_INTERFACE_IID(IConsoleNameSpace, IID_IConsoleNameSpace);
COM_INTERFACE_IID(IConsoleNameSpace2, IID_IConsoleNameSpace2);
COM_INTERFACE_IID(IContextMenuCallback, IID_IContextMenuCallback);
COM_INTERFACE_IID(IExtendContextMenu, IID_IExtendContextMenu);
COM_INTERFACE_IID(IPropertySheetCallback, IID_IPropertySheetCallback);
COM_INTERFACE_IID(IPropertySheetProvider, IID_IPropertySheetProvider);
COM_INTERFACE_IID(IExtendPropertySheet, IID_IExtendPropertySheet);
COM_INTERFACE_IID(IExtendPropertySheet2, IID_IExtendPropertySheet2);
COM_INTERFACE_IID(IControlbar, IID_IControlbar);
COM_INTERFACE_IID(IToolbar, IID_IToolbar);
COM_INTERFACE_IID(IExtendControlbar, IID_IExtendControlbar);
COM_INTERFACE_IID(IResultData, IID_IResultData);
COM_INTERFACE_IID(IHeaderCtrl, IID_IHeaderCtrl);
COM_INTERFACE_IID(IImageList, IID_IImageList);
COM_INTERFACE_IID(IConsoleVerb, IID_IConsoleVerb);
COM_INTERFACE_IID(IDisplayHelp, IID_IDisplayHelp);
COM_INTERFACE_IID(ISnapinAbout, IID_ISnapinAbout);
COM_INTERFACE_IID(ISnapinHelp, IID_ISnapinHelp);
COM_INTERFACE_IID(ISnapinHelp2, IID_ISnapinHelp2);
