// A small extension snap-in for the console host's tests: "Widgets" under
// each host node, two widget rows, a context menu, a tool bar, a dialog
// and help topics. It is registered as the module "testsnapin.dll".
#pragma once

#include <string>

#include "mmc/mmc.h"

namespace mmctest {

// {6D1E0A00-0001-4F00-8000-000000000001}
inline constexpr CLSID CLSID_TestSnapin = {0x6D1E0A00, 0x0001, 0x4F00, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
// {6D1E0A00-0003-4F00-8000-000000000003}: its about object.
inline constexpr CLSID CLSID_TestSnapinAbout = {0x6D1E0A00, 0x0003, 0x4F00, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
// {6D1E0A00-0002-4F00-8000-000000000002}: the "Widgets" node.
inline constexpr GUID NODETYPE_Widgets = {0x6D1E0A00, 0x0002, 0x4F00, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

enum : LONG {
    kCmdResize = 10,
    kCmdChecked = 11,
    kCmdGrayed = 12,
    kCmdColor = 20,
    kCmdRed = 21,
    kCmdBlue = 22,
    kCmdHostTask = 50,
    kBtnGrow = 100,
    kBtnShrink = 101,
    kEditSize = 10,
};

inline const char16_t kHelpFile[] = u"C:\\Program Files\\Test\\widgets.chm";

// What the snap-in saw, for the tests (process-wide; Reset between tests).
struct Record {
    int expands = 0;
    int collapses = 0;
    int removeChildren = 0;
    int refreshes = 0;
    int viewChanges = 0;
    int liveTopNodes = 0;
    std::u16string lastMachine;
    std::u16string notifications;  // one letter per notification the component got: A S s R D H V
    int color = 0;
};
Record& Seen();

// Registers the module with the process and writes the snap-in's keys
// (SnapIns, the NameSpace, ContextMenu and ToolBar extension values of
// the host node type, the class) into the calling thread's host.
void RegisterTestSnapin(bool snapinKey = true);
void UnregisterTestSnapinModule();

}  // namespace mmctest
