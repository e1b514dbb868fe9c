// Small pieces the top node, "Virtual Disks", the disk nodes and the path
// rows share beyond the snap-in's common operations (snapin.h).
#pragma once

#include <string>

#include "mpmgmt.h"

namespace lomarin {

// The string-table entry `id` read into `room` characters ("" when none).
std::u16string LoadText(UINT id, size_t room);

// The console of an object root: the component data's (kind 1) or the
// component's (kind 2); null for neither.
IConsole* ConsoleOfRoot(CSnapInObjectRootBase* root);

// The wait cursor for the life of the object, then the cursor before it.
class WaitCursor {
public:
    WaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
    ~WaitCursor() { SetCursor(previous_); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    HCURSOR previous_;
};

// The namespace of a console (IConsoleNameSpace2), or null.
com::ComPtr<IConsoleNameSpace2> NameSpaceOf(IConsole* console);

// The shared GetResultPaneInfo of the nodes: by the mask, the text of the
// requested column, the image and parameter (of the scope item for a
// scope item shown as a row, else of the result item) and a row's index.
template <typename Node>
HRESULT FillResultPaneInfo(Node* node, RESULTDATAITEM* item) {
    if (item == nullptr) return E_POINTER;
    if (item->mask & RDI_STR) item->str = node->GetColumnText(item->nCol);
    const bool scope = item->bScopeItem != FALSE;
    if (item->mask & RDI_IMAGE) item->nImage = scope ? node->m_scopeDataItem.nImage : node->m_resultDataItem.nImage;
    if (item->mask & RDI_PARAM) item->lParam = scope ? node->m_scopeDataItem.lParam : node->m_resultDataItem.lParam;
    if (!scope && (item->mask & RDI_INDEX)) item->nIndex = node->m_resultDataItem.nIndex;
    return S_OK;
}

// Inserts a child scope item for `node` under `parent`: its scope pane
// info for `mask`, the text by call-back, no children; the new id is the
// node's. Gives the namespace's result.
template <typename Node>
HRESULT InsertScopeChild(IConsoleNameSpace* nameSpace, Node* node, HSCOPEITEM parent, DWORD mask) {
    SCOPEDATAITEM item{};
    item.mask = mask;
    node->GetScopePaneInfo(&item);
    item.mask = mask;
    item.displayname = MMC_CALLBACK;
    item.relativeID = parent;
    item.cChildren = 0;
    HRESULT hr = nameSpace->InsertItem(&item);
    if (SUCCEEDED(hr)) node->m_scopeDataItem.ID = item.ID;
    return hr;
}

}  // namespace lomarin
