// Resource ids of the nodes, rows and dialogs (menus 103, 247, 217, the
// tool bar, the dialogs' templates and their strings).
#pragma once
