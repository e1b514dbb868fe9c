// Resources of the nodes, rows and dialogs.

#include "resource.h"
#include "resource_nodes.h"
#include "resources.h"

void AddNodeResources(mmc::ModuleResources& r) {
    // Menu 103: the extension nodes add only at NEW and TASK, both empty;
    // the top node's items go in TOP and VIEW.
    r.menus[IDR_MENU_EXTENSION] = mmc::MenuResource{{
        {u"TOP", 0, MF_POPUP, {}},
        {u"NEW", 0, MF_POPUP, {}},
        {u"TASK", 0, MF_POPUP, {}},
        {u"VIEW", 0, MF_POPUP, {}},
    }};
}
