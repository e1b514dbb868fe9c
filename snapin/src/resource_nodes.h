// Resource ids of the nodes, rows and dialogs: their messages, menus 247
// and 217 (the top node's items go in menu 103 of resource.h), the tool
// bar of "Virtual Disks". The dialogs' own ids are in dialogs.h.
#pragma once

enum : unsigned {
    // Messages.
    IDS_NO_SERVICE = 101,
    IDS_NO_DISK_LIST = 102,
    IDS_NO_SYSTEM_INFO = 111,
    IDS_DISABLE_FAILED = 114,
    IDS_CONFIRM_DISABLE_INITIATOR = 115,
    IDS_ENABLE_FAILED = 116,
    IDS_ACTIVATE_FAILED = 117,
    IDS_DEACTIVATE_FAILED = 118,
    IDS_NO_PATHS = 120,
    IDS_POLICY_FAILED = 122,
    IDS_WEB_BRAND = 124,
    IDS_WEB_MAKER = 125,
    IDS_WEIGHT_FAILED = 136,
    IDS_WEIGHT_INVALID = 137,
    IDS_DEFAULT_POLICY_FAILED = 140,
    IDS_NO_SUCH_DISK = 258,

    // Menus and the tool bar of "Virtual Disks".
    IDR_PATH_MENU = 217,
    IDR_DISKS_TOOLBAR = 239,
    IDR_DISK_MENU = 247,
    kCmdVirtualDisksButton = 32776,
    // The submenus' insertion points.
    kSubmenuDefaultPolicy = 32900,
    kSubmenuDiskPolicy = 32901,
};
