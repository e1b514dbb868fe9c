/*
 * Connects to the path service when the node is expanded, reads the service's disk records into
 * child nodes when the result pane is shown, and puts those nodes into the console's scope tree.
 * Notify steers this with three flags: m_bInitialised lets show and refresh act,
 * m_bNeedsEnumeration makes the next show read the disks again, and m_bResultShown records the
 * pane's state. m_disks owns the nodes and the console's items refer to them, so scope items are
 * deleted before their nodes. The raw records stay in m_vdBuffer until the next read or the
 * destructor.
 */
#include "vdisks.h"

#include "dialogs.h"
#include "node_common.h"
#include "node_texts.h"
#include "resource_nodes.h"
#include "vdisk.h"

using lomarin::LoadText;
using lomarin::WaitCursor;

CMPMgmtData::CMPMgmtData(CMPMgmtExtData* holder, int defaultPolicy) : m_pExtData(holder) {
    m_bstrDisplayName = m_SZDISPLAY_NAME;
    m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM;
    // With MMC_CALLBACK the console asks for the text whenever it draws the item, so the node has
    // to outlive its item.
    m_scopeDataItem.displayname = MMC_CALLBACK;
    m_scopeDataItem.nImage = lomarin::kImageVirtualDisks;
    m_scopeDataItem.nOpenImage = lomarin::kImageVirtualDisksOpen;
    m_resultDataItem.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
    m_resultDataItem.str = MMC_CALLBACK;
    m_resultDataItem.nImage = lomarin::kImageVirtualDisks;
    SetDefaultPolicy(defaultPolicy);
}

CMPMgmtData::~CMPMgmtData() {
    DeleteDiskNodes();
    FreeDiskBuffer();
}

void CMPMgmtData::SetDefaultPolicy(int code) {
    m_defaultPolicy = code;
    m_defaultPolicyText = lomarin::DefaultPolicyText(code);
}

HRESULT CMPMgmtData::GetScopePaneInfo(SCOPEDATAITEM* item) {
    return CopyScopePaneInfo(m_bstrDisplayName, m_scopeDataItem, item);
}

HRESULT CMPMgmtData::GetResultPaneInfo(RESULTDATAITEM* item) { return lomarin::FillResultPaneInfo(this, item); }

BOOL CMPMgmtData::UpdateToolbarButton(UINT, BYTE state) { return state == ENABLED ? TRUE : FALSE; }

// The returned pointer leads into m_columnText, so it holds only until the next call overwrites
// that string.
LPOLESTR CMPMgmtData::GetColumnText(int column) {
    switch (column) {
        case 0: m_columnText = m_bstrDisplayName; break;
        case 1: m_columnText = u"MPIO Disk Management"; break;
        case 2:
            // The default as the service reports it when the row is drawn.
            if (m_pExtData != nullptr) SetDefaultPolicy(m_pExtData->GetDefaultLBPolicy());
            m_columnText = m_defaultPolicyText;
            break;
        default: m_columnText = u"Data Kaldo DSM for Windows MPIO"; break;
    }
    return m_columnText.data();
}

HRESULT CMPMgmtData::InitMPIOInfo() {
    const HRESULT hr = ConnectToService(m_pExtData->Machine(), u"CMPMgmtData::InitMPIOInfo()", &m_spPathMgmt);
    // Anything but S_OK counts as no connection, even another success code.
    if (hr != S_OK) OutputDebugStringW(u"CMPMgmtData::InitMPIOInfo()  _com_error &err ");
    return hr;
}

void CMPMgmtData::FreeDiskBuffer() {
    // Every text, and each disk's list of policies whenever there is one
    // (not only when its count says so).
    tarnwell::FreeVirtualDisks(&m_vdBuffer);
    // Emptied so that a second call, such as the destructor's after a failed read, finds no
    // records to free again.
    m_vdBuffer = {};
}

// Appends to m_disks without emptying it, so callers delete the old nodes first; otherwise each
// disk would be listed twice. After a failure part way the nodes made so far are still in the
// list, and callers delete those too. Without a connection the result is E_POINTER.
HRESULT CMPMgmtData::EnumVirtualDiskNodes() {
    FreeDiskBuffer();
    HRESULT hr;
    {
        WaitCursor wait;
        SetOperationStatus(u"Enumerating virtual disks...");
        hr = m_spPathMgmt ? m_spPathMgmt->EnumVirtualDisks(&m_vdBuffer) : E_POINTER;
        if (hr == S_OK) {
            // A null Buffer ends the loop at once, whatever ulNumEntries says.
            for (ULONG i = 0; i < m_vdBuffer.ulNumEntries && m_vdBuffer.Buffer != nullptr; ++i) {
                auto* disk = new (std::nothrow) CVirtualDiskData(this);
                if (disk == nullptr) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                disk->FillFromVirtualDiskInfo(m_vdBuffer.Buffer[i]);
                disk->SetDiskImage();
                AddDiskNode(disk);
            }
        }
    }
    SetOperationStatus(u"Done");
    return hr;
}

void CMPMgmtData::DeleteDiskNodes() {
    for (CVirtualDiskData* d : m_disks) delete d;
    m_disks.clear();
}

void CMPMgmtData::InsertDiskScopeItems() {
    com::ComPtr<IConsoleNameSpace2> ns = lomarin::NameSpaceOf(m_consoles.Any());
    if (!ns) return;
    for (CVirtualDiskData* d : m_disks)
        lomarin::InsertScopeChild(ns.Get(), d, m_scopeDataItem.ID,
                                  SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN);
}

void CMPMgmtData::DeleteDiskScopeItems() {
    com::ComPtr<IConsoleNameSpace2> ns = lomarin::NameSpaceOf(m_consoles.Any());
    // An ID of 0 means "not in the console". It is set even when there is no namespace, so a
    // repeated call deletes nothing twice.
    for (CVirtualDiskData* d : m_disks) {
        if (ns && d->m_scopeDataItem.ID != 0) ns->DeleteItem(d->m_scopeDataItem.ID, TRUE);
        d->m_scopeDataItem.ID = 0;
    }
}

void CMPMgmtData::InsertDiskColumns(IConsole* console) {
    com::ComPtr<IHeaderCtrl> header;
    if (console == nullptr || FAILED(console->QueryInterface(IID_IHeaderCtrl, header.PutVoid()))) return;
    struct Column {
        const char16_t* title;
        int width;
    };
    static const Column columns[] = {
        {u"Physical Device ID (Mount Points)", MMCLV_AUTO},
        {u"Storage System", MMCLV_AUTO},
        {u"Storage System Path", MMCLV_AUTO},
        {u"LUN", MMCLV_AUTO},
        {u"Serial Number", MMCLV_AUTO},
        {u"Disk Size", MMCLV_AUTO},
        {u"Load Balance Policy", 150},
        {u"Cluster Mode", 150},
    };
    // The position in the table becomes the column index by which the console later asks for a
    // row's text, so the order here must match the rows' own numbering.
    int k = 0;
    for (const Column& c : columns) header->InsertColumn(k++, c.title, LVCFMT_LEFT, c.width);
}

void CMPMgmtData::SetOperationStatus(const char16_t* text) {
    com::ComPtr<IConsole2> console;
    if (!m_consoles.fromComponent ||
        FAILED(m_consoles.fromComponent->QueryInterface(IID_IConsole2, console.PutVoid())))
        return;
    std::u16string status;
    if (text != nullptr) {
        status = u"Operation Status : " + std::u16string(text);
        // The prefix takes 19 characters, so a text of more than 1004 loses its end: 1100 + 19 =
        // 1119 is cut to 1023.
        if (status.size() > 1023) status.resize(1023);
    }
    console->SetStatusText(status.data());
}

void CMPMgmtData::RemoveChildren() {
    DeleteDiskScopeItems();
    DeleteDiskNodes();
    ReleaseService();
    m_bNeedsEnumeration = true;
    m_bInitialised = false;
}

void CMPMgmtData::NotifyViews() { NotifyAllViews(this, m_consoles.Any()); }

// The disk list read again: the old scope items and nodes go, the new
// ones come in; a failure leaves the list empty and says so.
void CMPMgmtData::Reenumerate(IConsole* console) {
    DeleteDiskScopeItems();
    DeleteDiskNodes();
    if (EnumVirtualDiskNodes() != S_OK) {
        DeleteDiskNodes();
        ConsoleMessageBox(console, IDS_NO_DISK_LIST, MB_ICONERROR);
    } else {
        InsertDiskScopeItems();
    }
}

HRESULT CMPMgmtData::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM, IComponentData* componentData,
                            IComponent* component, DATA_OBJECT_TYPES) {
    IConsole* console = m_consoles.Take(componentData, component);
    switch (event) {
        case MMCN_ADD_IMAGES: return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_DBLCLICK: return S_FALSE;
        case MMCN_CONTEXTHELP: return ShowHelpTopic(console, lomarin::kTopicDisks);
        case MMCN_EXPAND:
            if (arg) {
                // Connects once per expansion. The flag is set even if that failed, so a later
                // show still tries to read the disks, gets E_POINTER and tells the user there.
                if (!m_bInitialised && InitMPIOInfo() != S_OK)
                    OutputDebugStringW(u"CMPMgmtData::Notify MMCN_EXPAND  InitMPIOInfo()  FAILED  ");
                m_bInitialised = true;
            } else {
                ReleaseService();
                m_bInitialised = false;
                m_bNeedsEnumeration = true;
            }
            return S_OK;
        case MMCN_REFRESH:
        case MMCN_VIEW_CHANGE:
            if (m_bInitialised) Reenumerate(console);
            return S_OK;
        case MMCN_REMOVE_CHILDREN: RemoveChildren(); return S_OK;
        case MMCN_SELECT:
            // In MMCN_SELECT the high word of arg says whether the item was selected or
            // deselected; a deselection leaves the verbs alone.
            if (HIWORD(static_cast<uintptr_t>(arg))) SetRefreshVerb(console, m_bResultShown);
            return S_OK;
        case MMCN_SHOW:
            if (!m_bInitialised) return S_OK;
            m_bResultShown = false;
            if (arg) {
                m_bResultShown = true;
                // The columns go in on each show, but the disks are read only when the flag asks
                // for it; otherwise the nodes already in the scope tree are kept.
                if (m_bNeedsEnumeration) {
                    DeleteDiskScopeItems();
                    InsertDiskColumns(console);
                    DeleteDiskNodes();
                    if (EnumVirtualDiskNodes() != S_OK) {
                        DeleteDiskNodes();
                        ConsoleMessageBox(console, IDS_NO_DISK_LIST, MB_ICONERROR);
                    } else {
                        InsertDiskScopeItems();
                    }
                    // Cleared after a failure as well, so going back to the node does not repeat
                    // the message. A refresh, or a collapse and a new expansion, reads again.
                    m_bNeedsEnumeration = false;
                } else {
                    InsertDiskColumns(console);
                }
            }
            return S_OK;
        case MMCN_PROPERTY_CHANGE: return S_OK;
        default: return E_NOTIMPL;
    }
}

HRESULT CMPMgmtData::OnAbout(CSnapInObjectRootBase* root) {
    IConsole* console = lomarin::ConsoleOfRoot(root);
    HWND main = nullptr;
    if (console != nullptr) console->GetMainWindow(&main);
    ULONG first = 0, second = 0;
    WCHAR special[256] = {};
    // Without a connection there is no version to show.
    const HRESULT hr = m_spPathMgmt ? m_spPathMgmt->GetTarnwellVersionInfo(&first, &second,
                                                                            reinterpret_cast<USHORT*>(special))
                                    : E_POINTER;
    if (hr != S_OK) {
        ConsoleMessageBox(console, IDS_NO_SYSTEM_INFO, MB_ICONERROR);
        return S_OK;
    }
    // Ends the text inside the array even if the service filled all 256 characters.
    special[255] = 0;
    CAboutDialog dialog(console, first, second, special);
    dialog.DoModal(main);
    return S_OK;
}
