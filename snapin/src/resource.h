// Resource ids of the module's own parts (registration, about object,
// scope images, help file, the extension nodes' menu). The nodes' and
// dialogs' ids are in resource_nodes.h.
#pragma once

#define IDS_PROJNAME 100
#define IDS_MPMGMT_DESC 105           // the description: a legal notice
#define IDS_MPMGMT_PROVIDER 106       // the maker's company name
#define IDS_HELPFILE 112              // "KALDO_DSM.chm"
#define IDS_MPMGMT_BRAND_PROVIDER 123  // the company name of the firm the build is for

#define IDR_MENU_EXTENSION 103        // menu of the extension nodes and the top node
#define IDR_MPMGMTABOUT 232           // registry script of CMPMgmtAbout
#define IDR_MPMGMT 239                // registry script of CMPMgmt

#define IDB_SCOPE_16 207              // scope image strip, 32 images of 16 by 16
#define IDB_SCOPE_32 208              // the same 32 images at 32 by 32
#define IDI_MPMGMT 253                // the snap-in's icon
#define IDB_FOLDER_16 254
#define IDB_FOLDER_32 255
#define IDB_FOLDER_OPEN_16 257
