// The snap-in's COM objects: CMPMgmt (the component data, with its two
// embedded extension nodes), CMPMgmtComponent (one per console view), the
// extension nodes CMPMgmtExtDataCM and CMPMgmtExtDataSM, and their holder
// CMPMgmtExtData, which owns the top node and the service connection the
// top node uses.
#pragma once

#include "snapin.h"

class CMPMgmt;
class CMPMgmtRoot;

// What an extension node owns: the first console it was notified with, the
// top node it inserted under its host node, the computer the host node
// named when the top node was made, and the connection to that computer's
// service.
class CMPMgmtExtData {
public:
    CMPMgmtExtData() = default;
    CMPMgmtExtData(const CMPMgmtExtData&) = delete;
    CMPMgmtExtData& operator=(const CMPMgmtExtData&) = delete;
    ~CMPMgmtExtData();

    // Connects m_spPathMgmt to the service of Machine().
    HRESULT InitAllObjects();
    // IPathMgmt::SetKaldoDefaultLBPolicy when connected: true unless it failed.
    bool SetDefaultLBPolicy(LONG policy);
    // IPathMgmt::GetKaldoDefaultLBPolicy when connected; 0 otherwise.
    int GetDefaultLBPolicy();
    // Lets go of the service.
    void ReleaseService() { m_spPathMgmt.Reset(); }

    // Removes the top node's scope item and its subtree from the console
    // (through `nameSpace` when given), then deletes the node.
    void DeleteTopNode(IConsoleNameSpace* nameSpace);

    // The computer the top node and everything under it manage.
    const TargetMachine& Machine() const { return m_machine; }

    com::ComPtr<IConsole> m_spConsole;          // the first console of a notification
    CMPMgmtRoot* m_pTopNode = nullptr;          // owned
    com::ComPtr<IPathMgmt> m_spPathMgmt;        // null until InitAllObjects succeeds
    TargetMachine m_machine;                    // fixed when the top node is made
};

// The two extension nodes: one class per host node type, identical but for
// the node type and the name in their diagnostics.
template <typename T>
class CMPMgmtExtDataBase : public CSnapInItemImpl<T, true> {
public:
    SNAPINMENUID(IDR_MENU_EXTENSION)

    CMPMgmtExtDataBase() { this->m_bstrDisplayName = T::m_SZDISPLAY_NAME; }

    HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                   IComponent* component, DATA_OBJECT_TYPES type) override;
    HRESULT GetScopePaneInfo(SCOPEDATAITEM*) override { return E_NOTIMPL; }
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        return StandardResultViewType(viewType, viewOptions);
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM*) override { return E_NOTIMPL; }
    // Reads the computer the host's data object names.
    void InitDataClass(IDataObject* dataObject, CSnapInItem* defaultItem) override;

    // Deletes the top node and lets go of the consoles (the snap-in is
    // being destroyed).
    void Shutdown();

    CMPMgmtExtData m_extData;
    TargetMachine m_machine;  // as the host node last named it
};

class CMPMgmtExtDataCM : public CMPMgmtExtDataBase<CMPMgmtExtDataCM> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_MPMgmtExtDataCM;
    static constexpr const OLECHAR* m_SZNODETYPE = u"476e644a-aaff-11d0-b944-00c04fd8d5b0";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Data Kaldo(R) DSM Management Extension";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;
    static constexpr const char16_t* kClassName = u"CMPMgmtExtDataCM";
};

class CMPMgmtExtDataSM : public CMPMgmtExtDataBase<CMPMgmtExtDataSM> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_MPMgmtExtDataSM;
    static constexpr const OLECHAR* m_SZNODETYPE = u"F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Data Kaldo(R) DSM Management Extension";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;
    static constexpr const char16_t* kClassName = u"CMPMgmtExtDataSM";
};

class CMPMgmtComponent;

// The snap-in's component data.
class CMPMgmt : public CComObjectRootEx<CComSingleThreadModel>,
                public CSnapInObjectRoot<1, CMPMgmt>,
                public CComponentDataImpl<CMPMgmt, CMPMgmtComponent>,
                public IExtendContextMenuImpl<CMPMgmt>,
                public IExtendControlbarImpl<CMPMgmt>,
                public CComCoClass<CMPMgmt, &CLSID_MPMgmt>,
                public ISnapinHelp2 {
public:
    BEGIN_COM_MAP(CMPMgmt)
        COM_INTERFACE_ENTRY(IComponentData)
        COM_INTERFACE_ENTRY(IExtendContextMenu)
        COM_INTERFACE_ENTRY(IExtendControlbar)
        COM_INTERFACE_ENTRY(ISnapinHelp)
        COM_INTERFACE_ENTRY(ISnapinHelp2)
    END_COM_MAP()

    DECLARE_REGISTRY_RESOURCEID(IDR_MPMGMT)
    DECLARE_NOT_AGGREGATABLE(CMPMgmt)

    CMPMgmt();
    ~CMPMgmt();

    // The module's start: registers the console clipboard formats.
    static void ObjectMain(bool starting);

    HRESULT Initialize(LPUNKNOWN unknown) override;
    HRESULT Destroy() override;
    // The extension lookup: a host node's data object names one of the
    // embedded extension nodes; any other is the snap-in's own.
    HRESULT GetDataClass(IDataObject* dataObject, CSnapInItem** item, DATA_OBJECT_TYPES* type) override;

    // ISnapinHelp2
    HRESULT GetHelpTopic(LPOLESTR* compiledHelpFile) override;
    HRESULT GetLinkedTopics(LPOLESTR* compiledHelpFiles) override;

    CMPMgmtExtDataCM m_extDataCM;
    CMPMgmtExtDataSM m_extDataSM;
};

// One console view's component.
class CMPMgmtComponent : public CComObjectRootEx<CComSingleThreadModel>,
                         public CSnapInObjectRoot<2, CMPMgmt>,
                         public CComponentImpl<CMPMgmtComponent>,
                         public IExtendContextMenuImpl<CMPMgmtComponent>,
                         public IExtendControlbarImpl<CMPMgmtComponent> {
public:
    BEGIN_COM_MAP(CMPMgmtComponent)
        COM_INTERFACE_ENTRY(IComponent)
        COM_INTERFACE_ENTRY(IExtendContextMenu)
        COM_INTERFACE_ENTRY(IExtendControlbar)
    END_COM_MAP()

    // Without a data object: S_OK and no node is told.
    HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
};
