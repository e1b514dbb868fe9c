// The top node, first form.

#include "root.h"

CMPMgmtRoot::CMPMgmtRoot(CMPMgmtExtData* holder) : m_pExtData(holder) {
    m_bstrDisplayName = m_SZDISPLAY_NAME;
    m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN;
    m_scopeDataItem.displayname = MMC_CALLBACK;
    m_scopeDataItem.nImage = 0;
    m_scopeDataItem.nOpenImage = 1;
    m_scopeDataItem.cChildren = 0;
}

CMPMgmtRoot::~CMPMgmtRoot() = default;

HRESULT CMPMgmtRoot::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM, IComponentData* componentData,
                            IComponent* component, DATA_OBJECT_TYPES) {
    m_consoles.Take(componentData, component);
    switch (event) {
        case MMCN_ADD_IMAGES:
            return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_EXPAND:
            // Opening connects the holder once; a failure shows nothing.
            if (arg && !m_connected) m_connected = SUCCEEDED(m_pExtData->InitAllObjects());
            return S_OK;
        case MMCN_SHOW:
        case MMCN_SELECT:
            return S_OK;
        case MMCN_DBLCLICK:
            return S_FALSE;
        default:
            return E_NOTIMPL;
    }
}

HRESULT CMPMgmtRoot::GetScopePaneInfo(SCOPEDATAITEM* item) {
    return CopyScopePaneInfo(m_bstrDisplayName, m_scopeDataItem, item);
}

HRESULT CMPMgmtRoot::GetResultPaneInfo(RESULTDATAITEM* item) {
    if (item == nullptr) return E_POINTER;
    if (item->mask & RDI_STR) item->str = item->nCol == 0 ? m_bstrDisplayName.data() : const_cast<LPOLESTR>(u"");
    if (item->mask & RDI_IMAGE) item->nImage = m_scopeDataItem.nImage;
    if (item->mask & RDI_PARAM) item->lParam = m_scopeDataItem.lParam;
    return S_OK;
}
