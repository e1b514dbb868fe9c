/*
 * Represents one virtual disk: its texts and image, its list of path rows, and its own connection
 * to the service. An expansion connects, reads the paths and marks the node as initialised; shows,
 * refreshes and view changes do nothing before that mark is set. The rows belong to this node and
 * are replaced as a whole at each reading, so pointers to them don't survive one. Commands go to
 * the service and then notify views, which makes the disk or the whole disk list be read again
 * instead of being patched in place.
 */
#include "vdisk.h"

#include <cstdio>

#include "dialogs.h"
#include "node_common.h"
#include "pathrow.h"
#include "resource_nodes.h"
#include "vdisks.h"

using lomarin::WaitCursor;

namespace {

// The disk menu's policy items and the codes they set.
struct PolicyItem {
    UINT command;
    ULONG code;
};
// The codes are the same six as in the top node's default-policy menu, 1 to 5 and 8, but under
// this menu's own command ids: 32787 stands for 8 here, 32791 there.
constexpr PolicyItem kPolicyItems[] = {{32785, 1}, {32788, 2}, {32789, 3}, {32787, 8}, {32790, 5}, {32784, 4}};

const PolicyItem* FindPolicyItem(UINT command) {
    for (const PolicyItem& p : kPolicyItems)
        if (p.command == command) return &p;
    return nullptr;
}

}  // namespace

CVirtualDiskData::CVirtualDiskData(CMPMgmtData* parent) : m_pParent(parent) {
    m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM;
    m_scopeDataItem.displayname = MMC_CALLBACK;
    m_scopeDataItem.nImage = lomarin::kImageDisk;
    m_scopeDataItem.nOpenImage = lomarin::kImageDisk;
    m_resultDataItem.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
    m_resultDataItem.str = MMC_CALLBACK;
    m_resultDataItem.nImage = lomarin::kImageDisk;
}

CVirtualDiskData::~CVirtualDiskData() {
    // The rows were made with a pointer to this disk, so they must not outlive it.
    DeletePathRows();
    ReleaseService();
}

// Sets texts only. The images stay as they were until SetDiskImage is called, which works from the
// image code then held in m_disk.
void CVirtualDiskData::FillFromVirtualDiskInfo(const _VD_INFO& record) {
    lomarin::FillDiskTexts(record, &m_disk);
    m_bstrDisplayName = m_disk.displayText;
}

void CVirtualDiskData::SetDiskImage() {
    const int image = lomarin::DiskImage(m_disk.imageCode);
    m_scopeDataItem.nImage = image;
    m_scopeDataItem.nOpenImage = image;
    m_resultDataItem.nImage = image;
}

HRESULT CVirtualDiskData::GetScopePaneInfo(SCOPEDATAITEM* item) {
    return CopyScopePaneInfo(m_bstrDisplayName, m_scopeDataItem, item);
}

HRESULT CVirtualDiskData::GetResultPaneInfo(RESULTDATAITEM* item) { return lomarin::FillResultPaneInfo(this, item); }

LPOLESTR CVirtualDiskData::GetColumnText(int column) {
    const std::u16string* texts[] = {&m_disk.displayText,  &m_disk.storageSystem, &m_disk.storageSystemPath,
                                     &m_disk.lunText,      &m_disk.serialNumber,  &m_disk.sizeText,
                                     &m_disk.policyText,   &m_disk.clusterModeText};
    // The bound must match the table above, whose index is the column number. Outside 0 to 7 the
    // result is null, unlike the top node's empty text. The text is copied because the caller gets
    // a writable pointer, which is good until the next call.
    if (column < 0 || column >= 8) return nullptr;
    m_columnText = *texts[column];
    return m_columnText.data();
}

// The pointers lead into the rows themselves and dangle as soon as DeletePathRows runs, so callers
// must not keep them across a refresh.
std::vector<const lomarin::PathTexts*> CVirtualDiskData::RowTexts() const {
    std::vector<const lomarin::PathTexts*> out;
    for (const CPathManagementData* p : m_paths) out.push_back(&p->Path());
    return out;
}

// The disk's menu only while its own pane or its parent's list shows it.
HRESULT CVirtualDiskData::AddMenuItems(LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed,
                                       DATA_OBJECT_TYPES type) {
    if (!m_bResultShown && !m_pParent->ResultPaneShown()) return S_OK;
    return CSnapInItemImpl::AddMenuItems(callback, insertionAllowed, type);
}

HRESULT CVirtualDiskData::SetControlbar(IControlbar* controlbar, IExtendControlbar* extend,
                                        CSnapInToolbarMap* toolbars) {
    if (!m_bResultShown && !m_pParent->ResultPaneShown()) return S_OK;
    return CSnapInItemImpl::SetControlbar(controlbar, extend, toolbars);
}

void CVirtualDiskData::UpdateMenuState(UINT id, LPWSTR, UINT* flags) {
    SetRefreshVerb(m_consoles.fromComponent.Get(), m_bResultShown);
    const PolicyItem* item = FindPolicyItem(id);
    if (item == nullptr) return;
    // The assignment replaces the flags and the next line adds to them, so a current policy that
    // the disk does not support shows both greyed and checked.
    if (!lomarin::DiskSupportsPolicy(m_disk, item->code)) *flags = MF_GRAYED | MF_DISABLED;
    if (item->code == m_disk.policyCode) *flags |= MF_CHECKED;
}

// The computer comes from the holder, two levels up, but the connection is this disk's own. A
// failed attempt leaves the pointer null, because ConnectToService clears it first.
HRESULT CVirtualDiskData::InitAllObjects() {
    const HRESULT hr =
        ConnectToService(m_pParent->Holder()->Machine(), u"CVirtualDiskData::InitAllObjects", &m_spPathMgmt);
    if (hr != S_OK) OutputDebugStringW(u"CVirtualDiskData::InitAllObjects() _com_error ");
    return hr;
}

// Adds to m_paths without clearing it, so callers empty the list first or each path would appear
// twice. On any result but S_OK they also clear it afterwards, since rows made before a failure
// stay in it.
HRESULT CVirtualDiskData::EnumPaths() {
    WaitCursor wait;
    if (!m_spPathMgmt) {
        // Nothing to ask: the caller reports that the paths could not be read.
        OutputDebugStringW(u"CVirtualDiskData::EnumPaths m_spIPathMgmt is NULL   ");
        return E_POINTER;
    }
    _VD_PATH_INFO_ARRAY paths{};
    // The serial number is the key by which the service finds the disk.
    HRESULT hr = m_spPathMgmt->EnumeratePaths(m_disk.serialNumber.c_str(), &paths);
    if (FAILED(hr)) {
        char text[160];
        std::snprintf(text, sizeof text, "CVirtualDiskData::EnumPaths() Failed for Lun: %s with errorCode: 0x%x",
                      nt::Narrow(m_disk.serialNumber).c_str(), static_cast<unsigned>(hr));
        OutputDebugStringA(text);
    }
    if (hr == S_OK) {
        // A count without an array gives no rows, so the null pointer is not followed.
        for (ULONG i = 0; i < paths.size && paths.pArray != nullptr; ++i) {
            auto* row = new (std::nothrow) CPathManagementData(this);
            if (row == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
            row->FillFromPathInfo(paths.pArray[i]);
            m_paths.push_back(row);
        }
    }
    // Reached after success, failure and lack of memory alike. The struct starts zeroed, so there
    // are no stray values in it if the call wrote nothing.
    tarnwell::FreePaths(&paths);
    return hr;
}

void CVirtualDiskData::DeletePathRows() {
    for (CPathManagementData* p : m_paths) delete p;
    m_paths.clear();
}

void CVirtualDiskData::InsertPathRows(IConsole* console) {
    com::ComPtr<IResultData> results;
    if (!m_bResultShown || console == nullptr ||
        FAILED(console->QueryInterface(IID_IResultData, results.PutVoid())))
        return;
    for (CPathManagementData* p : m_paths) {
        RESULTDATAITEM item{};
        item.mask = RDI_STR | RDI_IMAGE | RDI_STATE | RDI_PARAM;
        p->GetResultPaneInfo(&item);
        // Set again after the row has filled the item, so the insertion uses exactly these fields,
        // and the text is asked for later instead of being stored with the item.
        item.mask = RDI_STR | RDI_IMAGE | RDI_STATE | RDI_PARAM;
        item.str = MMC_CALLBACK;
        // The console assigns the id during the insertion; the row keeps it as the handle to its
        // own list item.
        if (SUCCEEDED(results->InsertItem(&item))) p->m_resultDataItem.itemID = item.itemID;
    }
}

// Works only while m_bResultShown is true, so callers that hide the pane must empty the list
// before they clear the flag.
void CVirtualDiskData::DeleteResultItems(IConsole* console) {
    com::ComPtr<IResultData> results;
    if (!m_bResultShown || console == nullptr ||
        FAILED(console->QueryInterface(IID_IResultData, results.PutVoid())))
        return;
    results->DeleteAllRsltItems();
}

void CVirtualDiskData::InsertPathColumns(IConsole* console) {
    com::ComPtr<IHeaderCtrl> header;
    if (console == nullptr || FAILED(console->QueryInterface(IID_IHeaderCtrl, header.PutVoid()))) return;
    struct Column {
        const char16_t* title;
        int width;
    };
    static const Column columns[] = {
        {u"State", 100},
        {u"DSM ID", MMCLV_AUTO},
        {u"Nexus ID", MMCLV_AUTO},
        {u"Initiator HBA Name", 150},
        {u"Initiator HBA Address", 150},
        {u"Target Adapter/Portal IP", 185},
        {u"Preferred Path", MMCLV_AUTO},
        {u"Path Weight", MMCLV_AUTO},
    };
    int k = 0;
    // The position in the table is the column index, "State" being 0 and "Path Weight" 7. Moving
    // an entry changes which text of a row appears under it.
    for (const Column& c : columns) header->InsertColumn(k++, c.title, LVCFMT_LEFT, c.width);
}

void CVirtualDiskData::ShowFailure(IConsole* console, HRESULT hr, UINT message) {
    // A disk the service no longer knows gets its own message, whatever the operation was.
    ConsoleMessageBox(console, hr == KMP_E_LUN_NOT_FOUND ? IDS_NO_SUCH_DISK : message, MB_ICONERROR);
}

// The paths read again after a refresh or a view change.
void CVirtualDiskData::Reenumerate(IConsole* console) {
    // The list is emptied before the row objects are freed, so no listed item is left without its
    // row.
    DeleteResultItems(console);
    DeletePathRows();
    const HRESULT hr = EnumPaths();
    if (hr != S_OK) {
        DeletePathRows();
        ShowFailure(console, hr, IDS_NO_PATHS);
    } else {
        InsertPathRows(console);
    }
}

HRESULT CVirtualDiskData::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM, IComponentData* componentData,
                                 IComponent* component, DATA_OBJECT_TYPES) {
    IConsole* console = m_consoles.Take(componentData, component);
    switch (event) {
        case MMCN_ADD_IMAGES: return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_DBLCLICK: return S_FALSE;
        case MMCN_CONTEXTHELP: return ShowHelpTopic(console, lomarin::kTopicDisks);
        case MMCN_EXPAND:
            // A collapse drops the connection and the mark, so the next expansion connects and
            // reads the paths afresh.
            if (!arg) {
                ReleaseService();
                m_bInitialised = false;
                return S_OK;
            }
            // A repeated expansion without a collapse keeps the rows already read.
            if (m_bInitialised) return S_OK;
            if (HRESULT hr = InitAllObjects(); hr != S_OK) {
                // No connection: the node stays uninitialised.
                ReleaseService();
                ShowFailure(m_consoles.fromComponentData.Get(), hr, IDS_NO_PATHS);
                return S_OK;
            }
            DeleteResultItems(console);
            DeletePathRows();
            if (HRESULT hr = EnumPaths(); hr != S_OK) {
                DeletePathRows();
                ShowFailure(hr == KMP_E_LUN_NOT_FOUND ? m_consoles.fromComponentData.Get() : console, hr,
                            IDS_NO_PATHS);
            } else {
                InsertPathRows(console);
            }
            // Set even when the paths could not be read: the connection exists, and a refresh,
            // which needs this mark, can then try the reading again. A failed connection returns
            // earlier and leaves the retry to the next expansion.
            m_bInitialised = true;
            return S_OK;
        case MMCN_REFRESH:
        case MMCN_VIEW_CHANGE:
            if (m_bInitialised) Reenumerate(console);
            return S_OK;
        case MMCN_REMOVE_CHILDREN:
            DeletePathRows();
            DeleteResultItems(m_consoles.fromComponent.Get());
            ReleaseService();
            m_bInitialised = false;
            return S_OK;
        case MMCN_SELECT:
            // Connects if there is no service yet, so that menu commands have one to call. No
            // message is shown on failure; a command then fails with E_POINTER and reports it.
            if (!m_spPathMgmt) InitAllObjects();
            return S_OK;
        case MMCN_SHOW:
            if (!m_bInitialised) return S_OK;
            if (arg) {
                // The flag goes up before the rows are inserted and, in the other branch, comes
                // down after they are deleted. Both helpers do nothing while it is false.
                m_bResultShown = true;
                InsertPathColumns(console);
                InsertPathRows(console);
            } else {
                DeleteResultItems(console);
                m_bResultShown = false;
            }
            return S_OK;
        case MMCN_PROPERTY_CHANGE: return S_OK;
        default: return E_NOTIMPL;
    }
}

// ---------------------------------------------------------------- commands

HRESULT CVirtualDiskData::SetLBPolicy(ULONG code) {
    IConsole* console = m_consoles.Any();
    // A missing connection is treated like a refusal by the service, so it reaches the user
    // through the same message.
    HRESULT hr = m_spPathMgmt ? m_spPathMgmt->SetLBPolicy(m_disk.serialNumber.c_str(), code) : E_POINTER;
    if (hr == KMP_E_LUN_NOT_FOUND) {
        ShowFailure(console, hr, IDS_POLICY_FAILED);
        hr = E_FAIL;
    } else if (FAILED(hr)) {
        ShowFailure(console, hr, IDS_POLICY_FAILED);
    }
    if (hr == S_OK) m_disk.policyCode = code;
    // Every view reads the disks again, so the list shows the service's
    // policy; this node is gone afterwards.
    if (hr == S_OK || FAILED(hr)) m_pParent->NotifyViews();
    return S_OK;
}

// Runs one path operation, chosen by a pointer to an interface method, with shared error handling.
// After a success only this disk reads its paths again; after a failure the parent's views are
// notified, since the whole list may be out of date.
HRESULT CVirtualDiskData::PathCommand(HRESULT (IPathMgmt::*method)(ULONG), ULONG dsmId, UINT failureMessage) {
    IConsole* console = m_consoles.Any();
    HRESULT hr = m_spPathMgmt ? (m_spPathMgmt.Get()->*method)(dsmId) : E_POINTER;
    if (hr != S_OK) {
        ShowFailure(console, hr, failureMessage);
        // Turned into a plain failure so that the test below takes the failure branch for it.
        if (hr == KMP_E_LUN_NOT_FOUND) hr = E_FAIL;
    }
    if (FAILED(hr)) m_pParent->NotifyViews();
    else NotifyAllViews(this, console);
    return hr;
}

HRESULT CVirtualDiskData::DisablePath(ULONG dsmId) {
    return PathCommand(&IPathMgmt::DisablePath, dsmId, IDS_DISABLE_FAILED);
}
HRESULT CVirtualDiskData::EnablePath(ULONG dsmId) {
    return PathCommand(&IPathMgmt::EnablePath, dsmId, IDS_ENABLE_FAILED);
}
HRESULT CVirtualDiskData::ActivatePath(ULONG dsmId) {
    return PathCommand(&IPathMgmt::ActivatePath, dsmId, IDS_ACTIVATE_FAILED);
}
HRESULT CVirtualDiskData::DeactivatePath(ULONG dsmId) {
    return PathCommand(&IPathMgmt::DeactivatePath, dsmId, IDS_DEACTIVATE_FAILED);
}

HRESULT CVirtualDiskData::DisableInitiatorPaths(const std::u16string& initiator, LONG type) {
    IConsole* console = m_consoles.fromComponentData ? m_consoles.fromComponentData.Get() : m_consoles.Any();
    const std::u16string question = lomarin::LoadText(IDS_CONFIRM_DISABLE_INITIATOR, 1024);
    int answer = 0;
    // Only an explicit OK goes on: a closed box or no console to ask
    // changes nothing.
    if (console == nullptr ||
        FAILED(console->MessageBox(question.c_str(), u"Path Management", MB_OKCANCEL | MB_ICONQUESTION, &answer)) ||
        answer != IDOK)
        return S_OK;
    // The service is called directly and not through PathCommand, which would notify the views
    // inside the loop: the view change frees the rows in m_paths while they are being walked. One
    // notification follows the loop instead. A path that fails gets its message, and the loop goes
    // on to the next.
    for (CPathManagementData* row : m_paths) {
        const lomarin::PathTexts& p = row->Path();
        const std::u16string& text = lomarin::GetInitiatorText(p, type);
        // An empty text means the row has nothing to compare for this type, so it is skipped even
        // when `initiator` is empty too.
        if (text.empty() || text != initiator || p.state != eEVrexDSMPathState_Passive) continue;
        const HRESULT hr = m_spPathMgmt ? m_spPathMgmt->DisablePath(p.dsmId) : E_POINTER;
        if (hr != S_OK) ShowFailure(console, hr, IDS_DISABLE_FAILED);
    }
    NotifyAllViews(this, m_consoles.Any());
    return S_OK;
}

HRESULT CVirtualDiskData::ShowPathWeightDialog(CSnapInObjectRootBase* root, ULONG dsmId, ULONG weight) {
    IConsole* console = lomarin::ConsoleOfRoot(root);
    HWND main = nullptr;
    // The dialog needs the console's main window as its owner. If there is none, no dialog opens
    // and the parent's views are notified.
    if (console == nullptr || FAILED(console->GetMainWindow(&main))) {
        m_pParent->NotifyViews();
        return E_FAIL;
    }
    CPathWeightDlg dialog(console, m_spPathMgmt.Get());
    dialog.SetPathWeight(dsmId, weight);
    dialog.DoModal(main);
    // Sent whichever way the dialog was closed, since its result is not looked at; the paths are
    // read again so that a new weight shows.
    NotifyAllViews(this, m_consoles.Any());
    return S_OK;
}

HRESULT CVirtualDiskData::ShowIqnDialog(CSnapInObjectRootBase* root, const std::u16string& iqn) {
    IConsole* console = lomarin::ConsoleOfRoot(root);
    HWND main = nullptr;
    if (console == nullptr || FAILED(console->GetMainWindow(&main))) {
        m_pParent->NotifyViews();
        return E_FAIL;
    }
    // Nothing is notified after this dialog closes, unlike the weight dialog, so the rows stay as
    // they are.
    CShowIqnDlg dialog(console, m_spPathMgmt.Get(), iqn);
    dialog.DoModal(main);
    return S_OK;
}

HRESULT CVirtualDiskData::ShowPRKeyDialog(CSnapInObjectRootBase* root) {
    IConsole* console = lomarin::ConsoleOfRoot(root);
    HWND main = nullptr;
    if (console == nullptr || FAILED(console->GetMainWindow(&main))) {
        m_pParent->NotifyViews();
        return E_FAIL;
    }
    // The key comes from the disk's last filled record and is not asked for again here, so it is
    // as old as that record.
    CPRKeyDlg dialog(console, m_spPathMgmt.Get(), m_disk.reservationKey, m_disk.displayText);
    dialog.DoModal(main);
    return S_OK;
}
