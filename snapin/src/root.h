// The top node "Data Kaldo(R) DSM Management" (CMPMgmtRoot), inserted under
// a host node by an extension node and owned by its holder. It connects
// the holder to the service, reads the DSM-wide default load-balance
// policy, makes its one child "Virtual Disks" and lists it under three
// columns, and carries the menu that sets the default policy and opens the
// About dialog.
#pragma once

#include "mpmgmt.h"

class CMPMgmtData;

class CMPMgmtRoot : public CSnapInItemImpl<CMPMgmtRoot> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_MPMgmtRoot;
    static constexpr const OLECHAR* m_SZNODETYPE = u"74D1A6E4-3B7F-4001-AFF6-8B1D422930A7";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Data Kaldo(R) DSM Management";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;

    SNAPINMENUID(IDR_MENU_EXTENSION)

    BEGIN_SNAPINCOMMAND_MAP(CMPMgmtRoot, FALSE)
        SNAPINCOMMAND_ENTRY(32769, OnAbout)
        SNAPINCOMMAND_RANGE_ENTRY(32791, 32797, OnDefaultPolicy)
    END_SNAPINCOMMAND_MAP()

    explicit CMPMgmtRoot(CMPMgmtExtData* holder);
    ~CMPMgmtRoot() override;

    HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                   IComponent* component, DATA_OBJECT_TYPES type) override;
    HRESULT GetScopePaneInfo(SCOPEDATAITEM* item) override;
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        return StandardResultViewType(viewType, viewOptions);
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM* item) override;
    void UpdateMenuState(UINT id, LPWSTR text, UINT* flags) override;
    BOOL UpdateToolbarButton(UINT, BYTE) override { return FALSE; }

    LPOLESTR GetColumnText(int column);
    HRESULT CreateVirtualDisksNode();
    void InsertVirtualDisksNode(IConsole* console);
    void DeleteVirtualDisksNode(IConsole* console);
    void InsertRootColumns(IConsole* console);

    CMPMgmtData* Child() const { return m_pChild; }
    int DefaultPolicy() const { return m_defaultPolicy; }

    CMPMgmtExtData* m_pExtData;  // the holder: its machine and service
    NodeConsoles m_consoles;

private:
    HRESULT OnAbout(bool&, CSnapInObjectRootBase* root);
    HRESULT OnDefaultPolicy(UINT id, bool&, CSnapInObjectRootBase* root);
    // Connects the holder and reads the default policy; a failure leaves
    // the node unconnected, to be tried again by a later notification.
    void Connect();
    void HandleExpand(bool opening, HSCOPEITEM item);
    void HandleShow(bool showing, IConsole* console);

    int m_defaultPolicy = 0;
    CMPMgmtData* m_pChild = nullptr;  // owned, made once
    bool m_bExpanded = false;
    bool m_bChildNeedsInsert = true;
    bool m_bResultShown = false;
    bool m_bChildCreated = false;
    bool m_bConnected = false;
    bool m_bFirstShowPending = true;
    std::u16string m_columnText;
};
