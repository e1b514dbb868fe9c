// The resources of the top node, "Virtual Disks", the disk nodes, the path
// rows and the dialogs: their messages, menus, tool bar and dialog
// templates.

#include "dialogs.h"
#include "node_texts.h"
#include "resource.h"
#include "resource_nodes.h"
#include "resources.h"

using namespace lomarin;

namespace {

using mmc::MenuItemResource;
using mmc::MenuResource;

// An ampersand in the text marks the following letter as the item's access key, so letters should
// differ within one menu.
MenuItemResource Item(const char16_t* text, UINT id) { return {text, id, MF_STRING, {}}; }
MenuItemResource Separator() { return {u"", 0, MF_SEPARATOR, {}}; }
// MMC adds a submenu under a command id that then serves as the insertion point for its children,
// so the policy submenus carry an id while the outer popups of ContextMenu pass 0.
MenuItemResource Popup(const char16_t* text, UINT id, std::vector<MenuItemResource> items) {
    return {text, id, MF_POPUP, std::move(items)};
}
// The four popups stand for MMC's insertion points top, new, task and view. ATL's snap-in menus
// find them by position, not by text, so the three empty ones must stay and the order must not
// change.
MenuResource ContextMenu(std::vector<MenuItemResource> top) {
    return {{Popup(u"TOP", 0, std::move(top)), Popup(u"NEW", 0, {}), Popup(u"TASK", 0, {}), Popup(u"VIEW", 0, {})}};
}

constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// Shared by labels, frames and group boxes that no code needs to find. A control whose text is set
// at run time needs an id of its own.
constexpr WORD kUnnamed = 0xFFFF;

// Each entry gives style, extended style, x, y, width, height, id, class and text, with positions
// in dialog units. The text of the SS_ICON entry is a resource name, and #253 means the icon
// numbered 253, so it has to follow that icon's id. Entries with a null text start out empty.
const DLGITEMTEMPLATEW kAboutItems[] = {
    {BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 104, 114, 43, 14, IDOK, u"BUTTON", u"OK"},
    {SS_CENTER, 0, 46, 13, 160, 8, 208, u"STATIC", u" Data Kaldo(R) DSM Management"},
    {ES_CENTER | ES_READONLY, 0, 58, 24, 136, 12, IDC_ABOUT_VERSION, u"EDIT", nullptr},
    {ES_CENTER | ES_READONLY, 0, 51, 46, 148, 12, IDC_ABOUT_WEB, u"EDIT", nullptr},
    {SS_CENTER, 0, 47, 36, 158, 9, kUnnamed, u"STATIC", u"Multipath disk and path management"},
    {0, 0, 17, 66, 218, 34, kUnnamed, u"STATIC",
     u"Copyright (C) Korvel, Inc. All rights reserved. This program is protected by copyright law and "
     u"international treaties."},
    {SS_BLACKFRAME, 0, 0, 61, 251, 42, kUnnamed, u"STATIC", nullptr},
    {SS_ICON, 0, 13, 13, 21, 18, kUnnamed, u"STATIC", u"#253"},
};
// The third value is the number of entries in the item array, counted by hand. A count too high
// reads past the array, one too low drops the last controls, so change it with the array. The same
// holds for the templates below.
const DLGTEMPLATEW kAbout = {kDialogStyle, 0, 8, 0, 0, 252, 145, u"Data Kaldo(R) DSM Management Information",
                             u"Arial", 8, kAboutItems};

// There is no Cancel button, but Esc and the caption's close box still send IDCANCEL, so the
// dialog's code must end on that as well as on IDOK. A read-only edit field, unlike a label, lets
// the user select and copy the key.
const DLGITEMTEMPLATEW kPRKeyItems[] = {
    {BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 76, 118, 50, 14, IDOK, u"BUTTON", u"OK"},
    {BS_PUSHBUTTON | WS_TABSTOP, 0, 135, 118, 50, 14, IDHELP, u"BUTTON", u"Help"},
    {ES_CENTER | ES_READONLY, 0, 31, 59, 174, 16, IDC_PRKEY_TEXT, u"EDIT", nullptr},
    {SS_CENTER, 0, 21, 75, 183, 8, IDC_PRKEY_NOTE, u"STATIC", nullptr},
    {BS_GROUPBOX, 0, 9, 5, 250, 106, kUnnamed, u"BUTTON", nullptr},
    {0, 0, 31, 21, 203, 27, kUnnamed, u"STATIC",
     u"This dialog box allows you to view the Data Kaldo(R) DSM Persistent Reservation key"},
};
const DLGTEMPLATEW kPRKey = {kDialogStyle, 0, 6, 0, 0, 269, 145, u"Data Kaldo(R) DSM Persistent Reservation Key",
                             u"MS Sans Serif", 8, kPRKeyItems};

// The order of entries is the tab order, so focus starts on OK unless the dialog's code moves it
// to the edit field. ES_NUMBER stops typed letters but not pasted ones, and nothing here limits
// the length, so the text still needs checking. Cut to 32 bits, 9999999999 would become
// 1410065407, which lies within the range; this is why ParseWeight returns 64 bits. The range in
// the label is repeated in IDS_WEIGHT_INVALID.
const DLGITEMTEMPLATEW kWeightItems[] = {
    {BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 31, 118, 50, 14, IDOK, u"BUTTON", u"OK"},
    {BS_PUSHBUTTON | WS_TABSTOP, 0, 106, 118, 50, 14, IDCANCEL, u"BUTTON", u"Cancel"},
    {BS_PUSHBUTTON | WS_TABSTOP, 0, 180, 118, 50, 14, IDHELP, u"BUTTON", u"Help"},
    {WS_BORDER | ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP, 0, 31, 59, 174, 16, IDC_WEIGHT_EDIT, u"EDIT", nullptr},
    {SS_CENTER, 0, 21, 75, 183, 8, IDC_WEIGHT_NOTE, u"STATIC", nullptr},
    {BS_GROUPBOX, 0, 9, 5, 250, 106, kUnnamed, u"BUTTON", nullptr},
    {0, 0, 31, 21, 203, 27, kUnnamed, u"STATIC",
     u"This dialog box allows path weight configuration. Enter the path weight here (0-2146999999)."},
};
const DLGTEMPLATEW kWeight = {kDialogStyle, 0, 7, 0, 0, 269, 145, u"Data Kaldo(R) DSM Set Path Weight",
                              u"MS Sans Serif", 8, kWeightItems};

const DLGITEMTEMPLATEW kIqnItems[] = {
    {BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 76, 118, 50, 14, IDOK, u"BUTTON", u"OK"},
    {BS_PUSHBUTTON | WS_TABSTOP, 0, 135, 118, 50, 14, IDHELP, u"BUTTON", u"Help"},
    {ES_READONLY, 0, 31, 59, 512, 16, IDC_IQN_EDIT, u"EDIT", nullptr},
    {SS_CENTER, 0, 21, 75, 183, 8, IDC_IQN_NOTE, u"STATIC", nullptr},
    {BS_GROUPBOX, 0, 9, 5, 250, 106, kUnnamed, u"BUTTON", nullptr},
    {0, 0, 31, 21, 203, 27, kUnnamed, u"STATIC", u"This dialog box displays the iSCSI Qualified Name of this host."},
};
const DLGTEMPLATEW kIqn = {kDialogStyle, 0, 6, 0, 0, 269, 145, u"Data Kaldo(R) DSM Management Display IQN", u"Arial",
                           8, kIqnItems};

}  // namespace

// Strings, menus and the tool bar are stored in the table by value, the dialogs only as addresses.
// LomarinResources calls this after AddCoreResources on the same table.
void AddNodeResources(mmc::ModuleResources& res) {
    mmc::ModuleResources* r = &res;
    auto& s = r->strings;
    s[IDS_NO_SERVICE] =
        u"Unable to communicate with the MPIO Service.\nPlease ensure that you have sufficient privileges and that "
        u"the MPIO service is running.\n";
    s[IDS_NO_DISK_LIST] = u"Unable to retrieve the list of the MPIO disks and their paths.\n";
    s[IDS_NO_SYSTEM_INFO] = u"Unable to retrieve the MPIO system information.\n";
    s[IDS_DISABLE_FAILED] = u"Unable to disable the path of the virtual disk.\n";
    s[IDS_CONFIRM_DISABLE_INITIATOR] =
        u"Do you really want to disable all paths for this disk which are connected through this initiator?";
    s[IDS_ENABLE_FAILED] = u"Unable to enable the path to the virtual disk.\n";
    s[IDS_ACTIVATE_FAILED] = u"Unable to activate the path to the virtual disk.\n";
    s[IDS_DEACTIVATE_FAILED] = u"Unable to deactivate the path to the virtual disk.\n";
    s[IDS_NO_PATHS] = u"Unable to retrieve path information for the virtual disk.\n";
    s[IDS_POLICY_FAILED] = u"Unable to set the load balance policy for the virtual disk.";
    s[IDS_WEB_BRAND] = u"https://www.qor.example/storage";
    s[IDS_WEB_MAKER] = u"https://www.korvel.example/support";
    s[IDS_WEIGHT_FAILED] = u"Unable to set the path weight.\n";
    s[IDS_WEIGHT_INVALID] = u"Invalid weight entered. Valid range is 0-2146999999.\n";
    s[IDS_NO_SUCH_DISK] = u"A virtual disk with matching serial number not found.\n";
    s[IDS_DEFAULT_POLICY_FAILED] = u"Unable to set the default load balance policy.\n";
    // The tool bar's one button: its text and tooltip.
    s[kCmdVirtualDisksButton] = u"Virtual Disks\nThe multi-path disks of this host";

    // The ids cannot be turned into policy codes by subtraction: counted from 32791, failover
    // gives 1 as its code does, but least queue depth gives 6 while its code is 4. Each id needs
    // its own mapping.
    r->menus[IDR_MENU_EXTENSION] = ContextMenu({
        Separator(),
        Popup(u"&Set Default Load Balance Policy", kSubmenuDefaultPolicy,
              {Item(u"&Auto Assigned", 32791), Item(u"&FailOver Only", 32792), Item(u"&Round Robin", 32793),
               Item(u"Round Robin with &Subset", 32794), Item(u"Least &Weighted Paths", 32796),
               Item(u"Least &Queue Depth", 32797)}),
        Item(u"&About Data Kaldo(R) DSM Management...", 32769),
        Separator(),
    });
    // The policy items look like those of the default policy menu but have ids of their own, so
    // failover is 32785 here and 32792 there. That keeps a change to one disk apart from a change
    // to the default.
    r->menus[IDR_DISK_MENU] = ContextMenu({
        Separator(),
        Item(u"Display &Persistent Reservation Key", 32800),
        Popup(u"&Set Load Balance Policy", kSubmenuDiskPolicy,
              {Item(u"&Auto Assigned", 32787), Item(u"&FailOver Only", 32785), Item(u"&Round Robin", 32788),
               Item(u"Round Robin with &Subset", 32789), Item(u"Least &Weighted Paths", 32790),
               Item(u"Least &Queue Depth", 32784)}),
    });
    // The ids must match the command map of CPathManagementData, which lists them as plain
    // numbers. A new item needs an entry there too, and a rule in PathCommandGrayed if it is not
    // always available, since that function returns false for commands it does not know.
    r->menus[IDR_PATH_MENU] = ContextMenu({
        Item(u"&Disable", kCmdDisablePath),
        Item(u"&Enable", kCmdEnablePath),
        Item(u"Set &Active", kCmdSetActive),
        Item(u"Set &Passive", kCmdSetPassive),
        Item(u"Set Path &Weight", kCmdSetPathWeight),
        Separator(),
        Item(u"Display I&QN...", kCmdDisplayIqn),
        Item(u"D&isable all paths for this initiator", kCmdDisableInitiator),
    });

    // The tool bar and its bitmap share one id, as Win32 tool bar resources do. The button size
    // given here has to match the 16 by 15 bitmap.
    r->toolbars[IDR_DISKS_TOOLBAR] = mmc::ToolbarResource{16, 15, {kCmdVirtualDisksButton}};
    // The disk fills columns 2 to 13 of rows 4 to 10, with rows 4 and 10 as its dark edges. The
    // last pixel written is 10 * 16 + 13 = 173, well inside the 240 allocated.
    mmc::BitmapResource button{16, 15, std::vector<uint32_t>(16 * 15, 0x808000)};
    // A small disk drawn on the transparent colour.
    for (int y = 4; y < 11; ++y)
        for (int x = 2; x < 14; ++x) button.pixels[y * 16 + x] = y == 4 || y == 10 ? 0x404040 : 0xC0C0C0;
    r->bitmaps[IDR_DISKS_TOOLBAR] = std::move(button);

    // Only the addresses are kept, so the templates and their item arrays must live as long as the
    // table; as constants at namespace scope they do.
    r->dialogs[IDD_ABOUT] = &kAbout;
    r->dialogs[IDD_PRKEY] = &kPRKey;
    r->dialogs[IDD_PATHWEIGHT] = &kWeight;
    r->dialogs[IDD_SHOWIQN] = &kIqn;
}
