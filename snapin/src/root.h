// The top node "Data Kaldo(R) DSM Management", inserted under a host node
// by an extension node and owned by its holder.
//
// A first, minimal form: the node with its scope item, display name and
// images; its children, menu and commands come with the nodes' work.
#pragma once

#include "mpmgmt.h"

class CMPMgmtRoot : public CSnapInItemImpl<CMPMgmtRoot> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_MPMgmtRoot;
    static constexpr const OLECHAR* m_SZNODETYPE = u"74D1A6E4-3B7F-4001-AFF6-8B1D422930A7";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Data Kaldo(R) DSM Management";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;

    SNAPINMENUID(IDR_MENU_EXTENSION)

    explicit CMPMgmtRoot(CMPMgmtExtData* holder);
    ~CMPMgmtRoot() override;

    HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                   IComponent* component, DATA_OBJECT_TYPES type) override;
    HRESULT GetScopePaneInfo(SCOPEDATAITEM* item) override;
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        return StandardResultViewType(viewType, viewOptions);
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM* item) override;

    CMPMgmtExtData* m_pExtData;  // the holder: its machine and service
    NodeConsoles m_consoles;
    bool m_connected = false;
};
