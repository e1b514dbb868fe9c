/*
 * Handles the console's notifications for the top node and keeps its one child in step with them.
 * An expansion, or a later show or refresh, connects the holder, reads the default policy and
 * builds the child. After that, refreshes, view changes and some shows take the child out of the
 * console and put it back, so that it is listed anew. Flags carry the state from one notification
 * to the next. An expansion supplies the scope item id under which the child is placed. A policy
 * command goes to the service first; node, child and views follow only when it is accepted.
 */
#include "root.h"

#include <new>

#include "node_common.h"
#include "node_texts.h"
#include "resource_nodes.h"
#include "vdisks.h"

namespace {

// The default-policy items of menu 103 and the codes they set.
struct PolicyItem {
    UINT command;
    int code;
};
// Command 32792 sets code 1, for example. The command map routes the whole range 32791 to 32797,
// but 32795 has no entry here, so its lookup gives null and OnDefaultPolicy reports it as not
// handled.
constexpr PolicyItem kDefaultPolicyItems[] = {{32791, 8}, {32792, 1}, {32793, 2},
                                              {32794, 3}, {32796, 5}, {32797, 4}};

const PolicyItem* FindPolicyItem(UINT command) {
    for (const PolicyItem& p : kDefaultPolicyItems)
        if (p.command == command) return &p;
    return nullptr;
}

constexpr DWORD kChildMask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN;

}  // namespace

CMPMgmtRoot::CMPMgmtRoot(CMPMgmtExtData* holder) : m_pExtData(holder) {
    m_bstrDisplayName = m_SZDISPLAY_NAME;
    m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM;
    // MMC_CALLBACK in place of a text makes the console ask for the name through GetScopePaneInfo
    // when it needs it.
    m_scopeDataItem.displayname = MMC_CALLBACK;
    m_scopeDataItem.nImage = lomarin::kImageTop;
    m_scopeDataItem.nOpenImage = lomarin::kImageTopOpen;
    m_resultDataItem.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
    m_resultDataItem.str = MMC_CALLBACK;
    m_resultDataItem.nImage = lomarin::kImageTop;
}

// The holder removes this node's scope item and its subtree from the
// console before it deletes the node, so nothing the console shows still
// names the child: it goes with the node.
CMPMgmtRoot::~CMPMgmtRoot() { delete m_pChild; }

HRESULT CMPMgmtRoot::GetScopePaneInfo(SCOPEDATAITEM* item) {
    return CopyScopePaneInfo(m_bstrDisplayName, m_scopeDataItem, item);
}

HRESULT CMPMgmtRoot::GetResultPaneInfo(RESULTDATAITEM* item) { return lomarin::FillResultPaneInfo(this, item); }

// The pointer given back is into m_columnText, so it holds good only until the next call. A column
// outside 0 to 2 gives an empty text, not null.
LPOLESTR CMPMgmtRoot::GetColumnText(int column) {
    switch (column) {
        case 0: m_columnText = m_bstrDisplayName; break;
        case 1: m_columnText = u"Extension Snap-in"; break;
        case 2: m_columnText = u"Manages paths and load balance policies for Multi-Path Disk Devices"; break;
        default: m_columnText.clear(); break;
    }
    return m_columnText.data();
}

void CMPMgmtRoot::Connect() {
    lomarin::WaitCursor wait;
    // Only S_OK counts as connected. The policy is read before the flag goes up, so a connected
    // node has one to hand to its child.
    if (m_pExtData->InitAllObjects() == S_OK) {
        m_defaultPolicy = m_pExtData->GetDefaultLBPolicy();
        m_bConnected = true;
    }
}

// A child that already exists is used again, not replaced. The result is S_OK even after a
// failure: the message box is the only report, and callers can't tell the outcome from the result.
HRESULT CMPMgmtRoot::CreateVirtualDisksNode() {
    com::ComPtr<IConsoleNameSpace2> ns = lomarin::NameSpaceOf(m_consoles.fromComponentData.Get());
    if (m_pChild == nullptr) {
        m_pChild = new (std::nothrow) CMPMgmtData(m_pExtData, m_defaultPolicy);
        if (m_pChild == nullptr) {
            ConsoleMessageBox(m_consoles.Any(), IDS_NO_SERVICE, MB_ICONERROR);
            return S_OK;
        }
    }
    // The order of the chain matters: the expansion needs the id that the child gets from its
    // insertion.
    if (!ns || FAILED(lomarin::InsertScopeChild(ns.Get(), m_pChild, m_scopeDataItem.ID, kChildMask | SDI_FIRST)) ||
        FAILED(ns->Expand(m_pChild->m_scopeDataItem.ID))) {
        ConsoleMessageBox(m_consoles.Any(), IDS_NO_SERVICE, MB_ICONERROR);
    }
    return S_OK;
}

void CMPMgmtRoot::InsertVirtualDisksNode(IConsole* console) {
    if (console == nullptr || m_pChild == nullptr) return;
    // The namespace of the snap-in's component data when it has one.
    com::ComPtr<IConsoleNameSpace2> ns =
        lomarin::NameSpaceOf(m_consoles.fromComponentData ? m_consoles.fromComponentData.Get() : console);
    if (!ns) return;
    // The default may have changed since the child was made, so it is handed over before the
    // expansion makes the child list anything.
    m_pChild->SetDefaultPolicy(m_defaultPolicy);
    if (SUCCEEDED(lomarin::InsertScopeChild(ns.Get(), m_pChild, m_scopeDataItem.ID, kChildMask)))
        ns->Expand(m_pChild->m_scopeDataItem.ID);
}

void CMPMgmtRoot::DeleteVirtualDisksNode(IConsole* console) {
    // An id of 0 marks a child that is not in the console, so a second removal in a row does
    // nothing.
    if (console == nullptr || m_pChild == nullptr || m_pChild->m_scopeDataItem.ID == 0) return;
    com::ComPtr<IConsoleNameSpace2> ns =
        lomarin::NameSpaceOf(m_consoles.fromComponentData ? m_consoles.fromComponentData.Get() : console);
    // The item goes with its subtree: the child lets go of its disks too,
    // so that its next expansion and show list them again instead of
    // leaving "Virtual Disks" empty.
    m_pChild->RemoveChildren();
    if (ns) ns->DeleteItem(m_pChild->m_scopeDataItem.ID, TRUE);
    m_pChild->m_scopeDataItem.ID = 0;
}

void CMPMgmtRoot::InsertRootColumns(IConsole* console) {
    com::ComPtr<IHeaderCtrl> header;
    if (!m_bResultShown || console == nullptr || FAILED(console->QueryInterface(IID_IHeaderCtrl, header.PutVoid())))
        return;
    header->InsertColumn(0, u"Name", LVCFMT_LEFT, 150);
    header->InsertColumn(1, u"Description", LVCFMT_LEFT, 300);
    header->InsertColumn(2, u"Default Load Balance Policy", LVCFMT_LEFT, 300);
}

void CMPMgmtRoot::HandleExpand(bool opening, HSCOPEITEM item) {
    // A collapse keeps the connection and the child object. It only marks the child for
    // reinsertion, which the next show after a new expansion carries out.
    if (!opening) {
        m_bExpanded = false;
        m_bChildNeedsInsert = true;
        m_bFirstShowPending = true;
        return;
    }
    m_scopeDataItem.ID = item;
    // The expansion makes its own attempt to connect, so the show that follows must not repeat it
    // at once: with an unreachable computer the user would wait twice. HandleShow clears the flag,
    // and later shows may try again.
    m_bFirstShowPending = true;
    if (!m_bConnected) Connect();
    m_bExpanded = true;
    if (m_bConnected && !m_bChildCreated) {
        CreateVirtualDisksNode();
        m_bChildCreated = true;
    }
}

void CMPMgmtRoot::HandleShow(bool showing, IConsole* console) {
    if (m_bExpanded) {
        m_bResultShown = false;
        if (showing) {
            // Must be set before the columns go in, because InsertRootColumns does nothing while
            // the pane counts as hidden.
            m_bResultShown = true;
            if (!m_bConnected && !m_bFirstShowPending) Connect();
            if (m_bConnected && !m_bChildCreated) {
                CreateVirtualDisksNode();
                m_bChildCreated = true;
            }
            // The flag starts as true, so the first show after the first expansion removes the new
            // child and inserts it again; another show without a collapse between them only adds
            // the columns. The columns come before the child because a list view needs them before
            // its items.
            if (m_bConnected && m_bChildCreated && m_bChildNeedsInsert) {
                DeleteVirtualDisksNode(console);
                InsertRootColumns(console);
                InsertVirtualDisksNode(console);
                m_bChildNeedsInsert = false;
            } else {
                InsertRootColumns(console);
            }
        }
    }
    m_bFirstShowPending = false;
}

HRESULT CMPMgmtRoot::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                            IComponent* component, DATA_OBJECT_TYPES) {
    IConsole* console = m_consoles.Take(componentData, component);
    switch (event) {
        case MMCN_ADD_IMAGES: return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_DBLCLICK: return S_FALSE;
        case MMCN_CONTEXTHELP: return ShowHelpTopic(console, u"GUID-4BF77F09-608B-487D-A2E9-7CA85C3EB9DC.html");
        case MMCN_EXPAND: HandleExpand(arg != 0, static_cast<HSCOPEITEM>(param)); return S_OK;
        case MMCN_REFRESH:
        case MMCN_VIEW_CHANGE:
            if (!m_bConnected) Connect();
            if (m_bConnected && !m_bChildCreated) {
                CreateVirtualDisksNode();
                m_bChildCreated = true;
            }
            if (m_bExpanded && m_bConnected && m_bChildCreated) {
                DeleteVirtualDisksNode(console);
                InsertVirtualDisksNode(console);
            }
            return S_OK;
        case MMCN_REMOVE_CHILDREN:
            DeleteVirtualDisksNode(console);
            m_bChildNeedsInsert = true;
            m_bExpanded = false;
            return S_OK;
        case MMCN_SELECT:
            // The high word of arg tells whether the node was selected or deselected; the verb is
            // set only on selection.
            if (HIWORD(static_cast<uintptr_t>(arg))) SetRefreshVerb(console, m_bResultShown);
            return S_OK;
        case MMCN_SHOW: HandleShow(arg != 0, console); return S_OK;
        default: return E_NOTIMPL;
    }
}

void CMPMgmtRoot::UpdateMenuState(UINT id, LPWSTR, UINT* flags) {
    SetRefreshVerb(m_consoles.fromComponent.Get(), m_bResultShown);
    // Without a connection and a child the item is greyed whatever its command is, and the early
    // return keeps it from getting a check mark.
    if (!m_bConnected || !m_bChildCreated) {
        *flags = MF_GRAYED | MF_DISABLED;
        return;
    }
    if (const PolicyItem* p = FindPolicyItem(id); p != nullptr && p->code == m_defaultPolicy) *flags |= MF_CHECKED;
}

HRESULT CMPMgmtRoot::OnAbout(bool&, CSnapInObjectRootBase* root) {
    if (m_pChild != nullptr) m_pChild->OnAbout(root);
    return S_OK;
}

HRESULT CMPMgmtRoot::OnDefaultPolicy(UINT id, bool& handled, CSnapInObjectRootBase*) {
    const PolicyItem* p = FindPolicyItem(id);
    if (p == nullptr) {
        handled = false;
        return S_OK;
    }
    if (m_pChild == nullptr) return S_OK;
    // A change the service refused is said so, and the old default stays
    // shown and checked.
    if (!m_pExtData->SetDefaultLBPolicy(p->code)) {
        ConsoleMessageBox(m_consoles.Any(), IDS_DEFAULT_POLICY_FAILED, MB_ICONERROR);
        return S_OK;
    }
    // Both copies of the policy change before the views are told, because the view change that
    // follows reinserts the child with m_defaultPolicy.
    m_defaultPolicy = p->code;
    m_pChild->SetDefaultPolicy(p->code);
    NotifyAllViews(this, m_consoles.Any());
    return S_OK;
}
