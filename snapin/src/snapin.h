// What the snap-in's classes share: node types, the target machine, the
// service connection, and the small operations every node uses (console
// message box, clipboard reader, refresh verb, view update, scope images,
// help paths).
#pragma once

#include <string>

#include "lomarin/lomarin.h"
#include "mmc/atlsnap.h"
#include "resource.h"
#include "tarnwell/pathmgmt.h"

// Node types of the snap-in's node classes.
// {476E644A-AAFF-11D0-B944-00C04FD8D5B0}: the extension node under the host node.
inline constexpr GUID NODETYPE_MPMgmtExtDataCM = {0x476E644A, 0xAAFF, 0x11D0, {0xB9, 0x44, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xB0}};
// {F15BB83B-D382-4A5E-B5E9-CC4A9CFD2FF9}: the extension node under the host's storage node.
inline constexpr GUID NODETYPE_MPMgmtExtDataSM = {0xF15BB83B, 0xD382, 0x4A5E, {0xB5, 0xE9, 0xCC, 0x4A, 0x9C, 0xFD, 0x2F, 0xF9}};
// {94314C80-DCA0-4DD4-9BF6-CBA0354F1136}: the top node.
inline constexpr GUID NODETYPE_MPMgmtRoot = {0x94314C80, 0xDCA0, 0x4DD4, {0x9B, 0xF6, 0xCB, 0xA0, 0x35, 0x4F, 0x11, 0x36}};
// {3025C0F8-51F9-4C81-997B-929354AF6D40}: "Virtual Disks".
inline constexpr GUID NODETYPE_MPMgmtData = {0x3025C0F8, 0x51F9, 0x4C81, {0x99, 0x7B, 0x92, 0x93, 0x54, 0xAF, 0x6D, 0x40}};
// {DD454748-D1A0-4842-BDD9-43097A41124D}: a virtual disk.
inline constexpr GUID NODETYPE_VirtualDiskData = {0xDD454748, 0xD1A0, 0x4842, {0xBD, 0xD9, 0x43, 0x09, 0x7A, 0x41, 0x12, 0x4D}};
// {99D80FCA-2D6E-4D4F-89D6-81C4284BD779}: a path row.
inline constexpr GUID NODETYPE_PathManagementData = {0x99D80FCA, 0x2D6E, 0x4D4F, {0x89, 0xD6, 0x81, 0xC4, 0x28, 0x4B, 0xD7, 0x79}};

// "Virtual Disks", the caption of the nodes' message boxes.
inline constexpr const char16_t* kVirtualDisksName = u"Virtual Disks";

// The compiled-in brand: the short name of the firm the build is for.
inline constexpr const char* kBrandName = "Qor";
// True when the brand is the maker's own ("Korvel" in the brand name).
bool BrandIsMaker();

// ---------------------------------------------------------------- the computer managed

// The computer a host node names (MMC_SNAPIN_MACHINE_NAME): empty for the
// local computer. `readable` is false when the host's data object did not
// give it; then there is nothing to connect to.
struct TargetMachine {
    std::u16string name;
    bool readable = false;
    HRESULT readResult = E_UNEXPECTED;  // the read's result when not readable
};

// The name most recently read from any host node, process-wide (kept for
// what reads it without a node at hand; the nodes use their own).
std::u16string& LastTargetMachineName();

// Connects `service` to CPathMgmt of the machine: CLSCTX_LOCAL_SERVER for
// the local computer, CLSCTX_REMOTE_SERVER with COSERVERINFO naming it
// otherwise. On failure writes the diagnostic with `prefix` to the
// debugger output, leaves `service` null and gives the failure; a machine
// whose name could not be read gives its read failure without any attempt.
HRESULT ConnectToService(const TargetMachine& machine, const char16_t* prefix, com::ComPtr<IPathMgmt>* service);

// ---------------------------------------------------------------- consoles of a node

// The consoles a node keeps: the first it gets through the component data
// and the first through a component, each holding a reference.
struct NodeConsoles {
    com::ComPtr<IConsole> fromComponentData;
    com::ComPtr<IConsole> fromComponent;

    // The console of one notification (the component data's when it came
    // through the component data, else the component's), kept when it is
    // the first of its kind. Null when neither gives one.
    IConsole* Take(IComponentData* componentData, IComponent* component);
    // The console later messages and updates use.
    IConsole* Any() const;
    void Reset() {
        fromComponentData.Reset();
        fromComponent.Reset();
    }
};

// The console interface of a component-data object or a component of
// this snap-in (without a new reference), or null.
IConsole* ConsoleOf(IComponentData* componentData, IComponent* component);

// ---------------------------------------------------------------- shared node operations

// Shows string `stringId` (read into 2,048 characters) in the console's
// message box, caption "Virtual Disks"; nothing when console is null.
void ConsoleMessageBox(IConsole* console, UINT stringId, UINT style);

// Copies `length` bytes of format `cf` from the data object into `buffer`
// through a zero-filled global block; the data object's result (E_FAIL
// for a missing block, E_OUTOFMEMORY when none can be had).
HRESULT ExtractFromDataObject(IDataObject* dataObject, CLIPFORMAT cf, void* buffer, DWORD length);

// Sets the refresh verb's ENABLED state; nothing when the console has no verbs.
void SetRefreshVerb(IConsole* console, bool shown);

// UpdateAllViews with the node's data object, so every view gets
// MMCN_VIEW_CHANGE for it; nothing when the console is null.
void NotifyAllViews(CSnapInItem* node, IConsole* console);

// Loads bitmaps 207 and 208 and sets them as the strip from index 0 with
// the transparent colour RGB(0, 128, 128). `missing` is the result when a
// bitmap does not load.
HRESULT SetScopeStrip(IImageList* images, HRESULT missing);

// The shared GetScopePaneInfo: by the mask, the display text, images,
// parameter and state from the node's scope item.
HRESULT CopyScopePaneInfo(const std::u16string& displayName, const SCOPEDATAITEM& own, SCOPEDATAITEM* item);

// Result view type of every node: null, no options, S_FALSE.
HRESULT StandardResultViewType(LPOLESTR* viewType, LONG* viewOptions);

// A task-allocated copy of a text (null when out of memory).
LPOLESTR TaskCopy(const std::u16string& text);

// The help file's path beside the module (string `stringId`, 112 for
// "KALDO_DSM.chm"), task-allocated; null when it cannot be built.
LPOLESTR GetHelpFilePath(UINT stringId);
// The help file's path, "::/" and the topic, task-allocated; null when
// the file path cannot be built or `topic` is null or empty.
LPOLESTR GetHelpTopicPath(const WCHAR* topic);
// MMCN_CONTEXTHELP: shows the topic through the console's IDisplayHelp.
HRESULT ShowHelpTopic(IConsole* console, const WCHAR* topic);
