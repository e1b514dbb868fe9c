/*
 * Presents one path of a virtual disk as a console row and passes the row's menu commands on to
 * the disk node. FillFromPathInfo turns a record into m_path, and the column, menu and command
 * code reads from there. Menu and tool bar go to the base class only while the disk reports its
 * result pane as shown. Commands and a refresh run in the disk node, which may delete this row
 * during the call, so needed values are taken out of m_path beforehand and not read from it
 * afterwards.
 */
#include "pathrow.h"

#include "dialogs.h"
#include "node_common.h"
#include "vdisk.h"

using lomarin::WaitCursor;

// The parent is kept as a plain pointer and used without a null check, so the disk node must
// outlive its rows. MMC_CALLBACK makes the console ask for the texts when it draws them. The
// images set here hold only until FillFromPathInfo runs.
CPathManagementData::CPathManagementData(CVirtualDiskData* parent) : m_pParent(parent) {
    m_bstrDisplayName = m_SZDISPLAY_NAME;
    m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM;
    m_scopeDataItem.displayname = MMC_CALLBACK;
    m_scopeDataItem.nImage = lomarin::kImagePathPassive;
    m_scopeDataItem.nOpenImage = lomarin::kImageTopOpen;
    m_resultDataItem.mask = RDI_STR | RDI_IMAGE | RDI_STATE | RDI_PARAM;
    m_resultDataItem.str = MMC_CALLBACK;
    m_resultDataItem.nImage = lomarin::kImagePathPassive;
}

// The state text and image depend on the disk's policy, so the disk must know its policy code
// before it fills its rows.
void CPathManagementData::FillFromPathInfo(const _VD_PATH_INFO& record) {
    lomarin::FillPathTexts(record, m_pParent->PolicyCode(), &m_path);
    m_scopeDataItem.nImage = m_path.image;
    m_resultDataItem.nImage = m_path.image;
}

HRESULT CPathManagementData::GetScopePaneInfo(SCOPEDATAITEM* item) {
    return CopyScopePaneInfo(m_bstrDisplayName, m_scopeDataItem, item);
}

HRESULT CPathManagementData::GetResultPaneInfo(RESULTDATAITEM* item) {
    return lomarin::FillResultPaneInfo(this, item);
}

LPOLESTR CPathManagementData::GetColumnText(int column) {
    // The order here is the column order: column 0 is the state, column 5 the target. A new column
    // also needs the bound below raised.
    const std::u16string* texts[] = {&m_path.stateText,        &m_path.dsmIdText, &m_path.nexusIdText,
                                     &m_path.initiatorName,    &m_path.initiatorAddress,
                                     &m_path.target,           &m_path.preferred, &m_path.weightText};
    if (column < 0 || column >= 8) return nullptr;
    // The caller gets a pointer into this copy, not into m_path. The next call overwrites it, so a
    // text must be used before another column is asked for.
    m_columnText = *texts[column];
    return m_columnText.data();
}

HRESULT CPathManagementData::AddMenuItems(LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed,
                                          DATA_OBJECT_TYPES type) {
    if (!m_pParent->ResultPaneShown()) return S_OK;
    return CSnapInItemImpl::AddMenuItems(callback, insertionAllowed, type);
}

HRESULT CPathManagementData::SetControlbar(IControlbar* controlbar, IExtendControlbar* extend,
                                           CSnapInToolbarMap* toolbars) {
    if (!m_pParent->ResultPaneShown()) return S_OK;
    return CSnapInItemImpl::SetControlbar(controlbar, extend, toolbars);
}

void CPathManagementData::UpdateMenuState(UINT id, LPWSTR, UINT* flags) {
    SetRefreshVerb(m_consoles.fromComponent.Get(), true);
    // The flags are written only to gray an item; otherwise they stay as the caller set them.
    if (lomarin::PathCommandGrayed(id, m_path, m_pParent->RowTexts(), m_pParent->PolicyCode()))
        *flags = MF_GRAYED | MF_DISABLED;
}

HRESULT CPathManagementData::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM, IComponentData* componentData,
                                    IComponent* component, DATA_OBJECT_TYPES) {
    IConsole* console = m_consoles.Take(nullptr, component);
    if (console == nullptr) console = ConsoleOf(componentData, component);
    switch (event) {
        case MMCN_ADD_IMAGES: return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_CONTEXTHELP: return ShowHelpTopic(console, lomarin::kTopicPathRow);
        case MMCN_EXPAND:
        case MMCN_SHOW: return S_OK;
        case MMCN_REFRESH:
            // The disk reads its paths again (and deletes this row).
            NotifyAllViews(m_pParent, console);
            return S_OK;
        case MMCN_SELECT:
            // The high word of the argument tells selecting from deselecting, so losing the
            // selection leaves the verb alone.
            if (HIWORD(static_cast<uintptr_t>(arg))) SetRefreshVerb(console, true);
            return S_OK;
        default: return E_NOTIMPL;
    }
}

HRESULT CPathManagementData::StateCommand(HRESULT (CVirtualDiskData::*command)(ULONG)) {
    CVirtualDiskData* disk = m_pParent;
    const ULONG id = m_path.dsmId;
    WaitCursor wait;
    (disk->*command)(id);
    return S_OK;
}

HRESULT CPathManagementData::OnDisable(bool&, CSnapInObjectRootBase*) {
    return StateCommand(&CVirtualDiskData::DisablePath);
}
HRESULT CPathManagementData::OnEnable(bool&, CSnapInObjectRootBase*) {
    return StateCommand(&CVirtualDiskData::EnablePath);
}
HRESULT CPathManagementData::OnSetActive(bool&, CSnapInObjectRootBase*) {
    return StateCommand(&CVirtualDiskData::ActivatePath);
}
HRESULT CPathManagementData::OnSetPassive(bool&, CSnapInObjectRootBase*) {
    return StateCommand(&CVirtualDiskData::DeactivatePath);
}

HRESULT CPathManagementData::OnDisableInitiator(bool&, CSnapInObjectRootBase*) {
    CVirtualDiskData* disk = m_pParent;
    const LONG type = m_path.initiatorType;
    std::u16string initiator;
    {
        // The wait cursor ends with this block, before the disk's command starts.
        WaitCursor wait;
        initiator = lomarin::GetInitiatorText(m_path, type);
    }
    disk->DisableInitiatorPaths(initiator, type);
    return S_OK;
}

HRESULT CPathManagementData::OnSetWeight(bool&, CSnapInObjectRootBase* root) {
    CVirtualDiskData* disk = m_pParent;
    disk->ShowPathWeightDialog(root, m_path.dsmId, m_path.weight);
    return S_OK;
}

HRESULT CPathManagementData::OnDisplayIqn(bool&, CSnapInObjectRootBase* root) {
    CVirtualDiskData* disk = m_pParent;
    // A copy, because the row may be deleted while the dialog is open.
    const std::u16string iqn = m_path.iqn;
    disk->ShowIqnDialog(root, iqn);
    return S_OK;
}
