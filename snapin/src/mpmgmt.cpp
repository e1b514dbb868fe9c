// CMPMgmt, CMPMgmtComponent, the extension nodes and their holder.

#include "mpmgmt.h"

#include <cstring>

#include "root.h"

// ---------------------------------------------------------------- holder

CMPMgmtExtData::~CMPMgmtExtData() {
    // The top node goes before the service it uses.
    DeleteTopNode(nullptr);
    m_spPathMgmt.Reset();
}

// Connects to the computer held in this object's own m_machine, which MMCN_EXPAND copied from the
// extension node. A later read of the host's data object changes only the node's copy, so the
// connection stays with the computer the top node was made for.
HRESULT CMPMgmtExtData::InitAllObjects() {
    return ConnectToService(m_machine, u"CMPMgmtExtData::InitAllObjects", &m_spPathMgmt);
}

// The service also reports whether a reboot is required; that flag is received here and not passed
// on, so the caller learns only of success or failure.
bool CMPMgmtExtData::SetDefaultLBPolicy(LONG policy) {
    if (!m_spPathMgmt) return false;
    LONG rebootRequired = 0;
    return !FAILED(m_spPathMgmt->SetKaldoDefaultLBPolicy(policy, &rebootRequired));
}

// The result of the call is not examined: policy starts at 0, a value DefaultPolicyText shows as
// "Unavailable".
int CMPMgmtExtData::GetDefaultLBPolicy() {
    LONG policy = 0;
    if (m_spPathMgmt) m_spPathMgmt->GetKaldoDefaultLBPolicy(&policy);
    return static_cast<int>(policy);
}

// The pointer is cleared before anything else, so a repeated call finds null and returns;
// collapse, removal, Shutdown and the destructor can therefore follow one another. A scope item ID
// of 0 means the node was never inserted, which leaves nothing to remove from the console.
void CMPMgmtExtData::DeleteTopNode(IConsoleNameSpace* nameSpace) {
    CMPMgmtRoot* top = std::exchange(m_pTopNode, nullptr);
    if (top == nullptr) return;
    // The console must not keep a scope item whose node is gone: remove the
    // item and everything under it first.
    if (nameSpace != nullptr && top->m_scopeDataItem.ID != 0) nameSpace->DeleteItem(top->m_scopeDataItem.ID, TRUE);
    delete top;
}

// ---------------------------------------------------------------- extension nodes

template <typename T>
void CMPMgmtExtDataBase<T>::InitDataClass(IDataObject* dataObject, CSnapInItem*) {
    const CLIPFORMAT cf = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(MMC_SNAPIN_MACHINE_NAME));
    // The name comes from the host's data object, so the last element is set to NUL after the
    // read, whatever was written there.
    WCHAR name[260] = {};
    const HRESULT hr = ExtractFromDataObject(dataObject, cf, name, 260);
    name[259] = 0;
    // This method returns nothing, so a failed read is recorded in m_machine: an empty name, false
    // and the HRESULT.
    if (FAILED(hr)) {
        m_machine = TargetMachine{u"", false, hr};
    } else {
        m_machine = TargetMachine{name, true, S_OK};
    }
    // Shared by both extension nodes: the last data object read wins, and a failed read leaves the
    // name empty.
    LastTargetMachineName() = m_machine.name;
}

template <typename T>
HRESULT CMPMgmtExtDataBase<T>::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param,
                                      IComponentData* componentData, IComponent* component, DATA_OBJECT_TYPES) {
    IConsole* console = ConsoleOf(componentData, component);
    // Only the first console is kept; notifications from later views do not replace it.
    if (!m_extData.m_spConsole && console != nullptr) m_extData.m_spConsole = com::ComPtr<IConsole>(console);
    switch (event) {
        case MMCN_ADD_IMAGES:
            return SetScopeStrip(reinterpret_cast<IImageList*>(arg), E_FAIL);
        case MMCN_EXPAND: {
            com::ComPtr<IConsoleNameSpace2> nameSpace;
            if (console != nullptr) console->QueryInterface(IID_IConsoleNameSpace2, nameSpace.PutVoid());
            // A zero arg means the host node is collapsing, which takes the top node away. The
            // next expansion builds a new one.
            if (!arg) {
                m_extData.DeleteTopNode(nameSpace.Get());
                return S_OK;
            }
            // One top node per host node: an expansion while it is there adds none.
            if (m_extData.m_pTopNode != nullptr) return S_OK;
            if (!nameSpace) return E_UNEXPECTED;
            // The computer must be in m_extData before the node exists, since the node is handed
            // m_extData and takes its computer from there.
            m_extData.m_machine = m_machine;
            auto* top = new (std::nothrow) CMPMgmtRoot(&m_extData);
            if (top == nullptr) {
                OutputDebugStringW((std::u16string(u"  ") + T::kClassName + u"::Notify  E_OUTOFMEMORY \n").c_str());
                return E_OUTOFMEMORY;
            }
            // Ownership passes to m_extData before the insertion, so that the failure path below
            // can delete the node through DeleteTopNode.
            m_extData.m_pTopNode = top;
            SCOPEDATAITEM item{};
            item.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN | SDI_FIRST;
            top->GetScopePaneInfo(&item);
            // Replaces whatever name GetScopePaneInfo filled in: with MMC_CALLBACK the console
            // asks for the text when it needs it. For MMCN_EXPAND, param is the host's scope item,
            // and SDI_FIRST makes the new item its first child.
            item.displayname = MMC_CALLBACK;
            item.relativeID = static_cast<HSCOPEITEM>(param);
            item.cChildren = 0;
            HRESULT hr = nameSpace->InsertItem(&item);
            if (FAILED(hr)) {
                // The item never reached the console, so no namespace is passed and only the node
                // is deleted.
                m_extData.DeleteTopNode(nullptr);
                return hr;
            }
            // DeleteTopNode needs this ID to take the item out of the console on collapse.
            top->m_scopeDataItem.ID = item.ID;
            return S_OK;
        }
        case MMCN_REMOVE_CHILDREN: {
            // The console removes the items; the node goes, then the service.
            m_extData.DeleteTopNode(nullptr);
            m_extData.ReleaseService();
            return S_OK;
        }
        case MMCN_SHOW:
            return S_OK;
        default:
            return E_NOTIMPL;
    }
}

// Runs from CMPMgmt::Destroy. The node goes first because it uses the service and m_extData; no
// namespace is passed, so the console's items are left to the console.
template <typename T>
void CMPMgmtExtDataBase<T>::Shutdown() {
    m_extData.DeleteTopNode(nullptr);
    m_extData.ReleaseService();
    m_extData.m_spConsole.Reset();
}

// The member templates are defined in this source file, so both variants are instantiated here for
// code that sees only the header.
template class CMPMgmtExtDataBase<CMPMgmtExtDataCM>;
template class CMPMgmtExtDataBase<CMPMgmtExtDataSM>;

// ---------------------------------------------------------------- CMPMgmt

CMPMgmt::CMPMgmt() { m_pComponentData = this; }

CMPMgmt::~CMPMgmt() = default;

void CMPMgmt::ObjectMain(bool starting) {
    if (starting) CSnapInItem::Init();
}

HRESULT CMPMgmt::Initialize(LPUNKNOWN unknown) {
    // The base must run first: it fills m_spConsole, which the image list query below uses.
    HRESULT hr = CComponentDataImpl<CMPMgmt, CMPMgmtComponent>::Initialize(unknown);
    if (FAILED(hr)) return hr;
    com::ComPtr<IImageList> images;
    if (FAILED(m_spConsole->QueryScopeImageList(images.Put())) || !images) return E_UNEXPECTED;
    // The second argument is the result wanted when there are no bitmaps. S_FALSE lets the snap-in
    // load without images, whereas MMCN_ADD_IMAGES passes E_FAIL.
    hr = SetScopeStrip(images.Get(), S_FALSE);
    if (hr == S_FALSE) return S_OK;  // no bitmaps: no images
    return FAILED(hr) ? E_UNEXPECTED : S_OK;
}

HRESULT CMPMgmt::Destroy() {
    // The console lets go of the snap-in: the top nodes and every console
    // interface the nodes keep go now.
    m_extDataCM.Shutdown();
    m_extDataSM.Shutdown();
    return CComponentDataImpl<CMPMgmt, CMPMgmtComponent>::Destroy();
}

// Asks the data object for its node type GUID and compares it with the two host node types. On a
// match the embedded node first reads the computer name, so a lookup also refreshes m_machine. The
// returned pointer refers to a member of this object and must not be deleted; type stays
// CCT_UNINITIALIZED for these nodes.
HRESULT CMPMgmt::GetDataClass(IDataObject* dataObject, CSnapInItem** item, DATA_OBJECT_TYPES* type) {
    if (item == nullptr || type == nullptr) return E_POINTER;
    *type = CCT_UNINITIALIZED;
    *item = nullptr;
    if (dataObject == nullptr) return E_POINTER;
    // GetDataHere writes into memory the caller supplies, so the block stays ours and is freed on
    // both the failure and the success path.
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, sizeof(GUID));
    if (block == nullptr) return E_OUTOFMEMORY;
    FORMATETC format{CSnapInItem::Formats().nodeType, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    HRESULT hr = dataObject->GetDataHere(&format, &medium);
    if (FAILED(hr)) {
        GlobalFree(block);
        return hr;
    }
    GUID nodeType{};
    std::memcpy(&nodeType, GlobalLock(block), sizeof nodeType);
    GlobalFree(block);
    if (nodeType == *CMPMgmtExtDataCM::m_NODETYPE) {
        m_extDataCM.InitDataClass(dataObject, nullptr);
        *item = &m_extDataCM;
        return S_OK;
    }
    if (nodeType == *CMPMgmtExtDataSM::m_NODETYPE) {
        m_extDataSM.InitDataClass(dataObject, nullptr);
        *item = &m_extDataSM;
        return S_OK;
    }
    return CSnapInItem::GetDataClass(dataObject, item, type);
}

HRESULT CMPMgmt::GetHelpTopic(LPOLESTR* compiledHelpFile) {
    if (compiledHelpFile == nullptr) return E_POINTER;
    *compiledHelpFile = GetHelpFilePath(IDS_HELPFILE);
    // Without a path the console is told S_FALSE, meaning no help topic, and not an error.
    return *compiledHelpFile == nullptr ? S_FALSE : S_OK;
}

HRESULT CMPMgmt::GetLinkedTopics(LPOLESTR* compiledHelpFiles) {
    if (compiledHelpFiles != nullptr) *compiledHelpFiles = nullptr;
    return S_FALSE;
}

// ---------------------------------------------------------------- component

HRESULT CMPMgmtComponent::Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
    if (dataObject == nullptr) return S_OK;
    return CComponentImpl<CMPMgmtComponent>::Notify(dataObject, event, arg, param);
}
