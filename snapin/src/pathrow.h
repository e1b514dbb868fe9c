// One path of a virtual disk (CPathManagementData): a result row of its
// disk node made from one _VD_PATH_INFO record, with the path menu whose
// commands it forwards to the disk node.
#pragma once

#include "mpmgmt.h"
#include "node_texts.h"

class CVirtualDiskData;

class CPathManagementData : public CSnapInItemImpl<CPathManagementData> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_PathManagementData;
    static constexpr const OLECHAR* m_SZNODETYPE = u"99D80FCA-2D6E-4d4f-89D6-81C4284BD779";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"PathManagement";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;

    SNAPINMENUID(217)

    BEGIN_SNAPINCOMMAND_MAP(CPathManagementData, FALSE)
        SNAPINCOMMAND_ENTRY(32774, OnDisableInitiator)
        SNAPINCOMMAND_ENTRY(32772, OnEnable)
        SNAPINCOMMAND_ENTRY(32771, OnDisable)
        SNAPINCOMMAND_ENTRY(32773, OnSetActive)
        SNAPINCOMMAND_ENTRY(32775, OnSetPassive)
        SNAPINCOMMAND_ENTRY(32798, OnSetWeight)
        SNAPINCOMMAND_ENTRY(32799, OnDisplayIqn)
    END_SNAPINCOMMAND_MAP()

    explicit CPathManagementData(CVirtualDiskData* parent);

    HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                   IComponent* component, DATA_OBJECT_TYPES type) override;
    HRESULT GetScopePaneInfo(SCOPEDATAITEM* item) override;
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        return StandardResultViewType(viewType, viewOptions);
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM* item) override;
    HRESULT AddMenuItems(LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed, DATA_OBJECT_TYPES type) override;
    HRESULT SetControlbar(IControlbar* controlbar, IExtendControlbar* extend, CSnapInToolbarMap* toolbars) override;
    void UpdateMenuState(UINT id, LPWSTR text, UINT* flags) override;
    BOOL UpdateToolbarButton(UINT, BYTE) override { return FALSE; }

    void FillFromPathInfo(const _VD_PATH_INFO& record);
    LPOLESTR GetColumnText(int column);
    const lomarin::PathTexts& Path() const { return m_path; }

private:
    // Each runs the disk node's command, which may delete this row: the
    // handlers copy what they need first and touch nothing after.
    HRESULT OnDisableInitiator(bool&, CSnapInObjectRootBase*);
    HRESULT OnEnable(bool&, CSnapInObjectRootBase*);
    HRESULT OnDisable(bool&, CSnapInObjectRootBase*);
    HRESULT OnSetActive(bool&, CSnapInObjectRootBase*);
    HRESULT OnSetPassive(bool&, CSnapInObjectRootBase*);
    HRESULT OnSetWeight(bool&, CSnapInObjectRootBase* root);
    HRESULT OnDisplayIqn(bool&, CSnapInObjectRootBase* root);
    HRESULT StateCommand(HRESULT (CVirtualDiskData::*command)(ULONG));

    CVirtualDiskData* m_pParent;
    lomarin::PathTexts m_path;
    NodeConsoles m_consoles;
    std::u16string m_columnText;
};
