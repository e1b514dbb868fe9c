// One virtual disk (CVirtualDiskData): a row of "Virtual Disks" made from
// one _VD_INFO record, and a scope node whose result pane lists the disk's
// paths (one CPathManagementData row each). It has its own connection to
// the service and carries the commands on the disk (load-balance policy,
// reservation key) and on its paths, which the path rows forward to it.
#pragma once

#include <vector>

#include "mpmgmt.h"
#include "node_texts.h"

class CMPMgmtData;
class CPathManagementData;

class CVirtualDiskData : public CSnapInItemImpl<CVirtualDiskData> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_VirtualDiskData;
    static constexpr const OLECHAR* m_SZNODETYPE = u"DD454748-D1A0-4842-BDD9-43097A41124D";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Path Management";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;

    SNAPINMENUID(247)

    BEGIN_SNAPINCOMMAND_MAP(CVirtualDiskData, FALSE)
        SNAPINCOMMAND_ENTRY(32785, OnFailOver)
        SNAPINCOMMAND_ENTRY(32788, OnRoundRobin)
        SNAPINCOMMAND_ENTRY(32789, OnRoundRobinSubset)
        SNAPINCOMMAND_ENTRY(32787, OnAutoAssigned)
        SNAPINCOMMAND_ENTRY(32790, OnWeightedPaths)
        SNAPINCOMMAND_ENTRY(32784, OnLeastQueueDepth)
        SNAPINCOMMAND_ENTRY(32800, OnPRKey)
    END_SNAPINCOMMAND_MAP()

    explicit CVirtualDiskData(CMPMgmtData* parent);
    ~CVirtualDiskData() override;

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

    void FillFromVirtualDiskInfo(const _VD_INFO& record);
    void SetDiskImage();
    LPOLESTR GetColumnText(int column);

    HRESULT InitAllObjects();
    HRESULT EnumPaths();
    void DeletePathRows();
    void InsertPathRows(IConsole* console);
    void DeleteResultItems(IConsole* console);
    void InsertPathColumns(IConsole* console);

    // Commands of the path rows. Each may end with a view update that
    // deletes this node and its rows: the caller must not touch either
    // afterwards.
    HRESULT DisablePath(ULONG dsmId);
    HRESULT EnablePath(ULONG dsmId);
    HRESULT ActivatePath(ULONG dsmId);
    HRESULT DeactivatePath(ULONG dsmId);
    HRESULT ShowPathWeightDialog(CSnapInObjectRootBase* root, ULONG dsmId, ULONG weight);
    HRESULT ShowIqnDialog(CSnapInObjectRootBase* root, const std::u16string& iqn);
    HRESULT DisableInitiatorPaths(const std::u16string& initiator, LONG type);
    // The disk's own commands.
    HRESULT SetLBPolicy(ULONG code);
    HRESULT ShowPRKeyDialog(CSnapInObjectRootBase* root);

    ULONG PolicyCode() const { return m_disk.policyCode; }
    bool ResultPaneShown() const { return m_bResultShown; }
    const lomarin::DiskTexts& Disk() const { return m_disk; }
    const std::vector<CPathManagementData*>& Rows() const { return m_paths; }
    // The rows' records, for the path menu's rules.
    std::vector<const lomarin::PathTexts*> RowTexts() const;
    void ReleaseService() { m_spPathMgmt.Reset(); }

private:
    HRESULT OnFailOver(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(1), S_OK; }
    HRESULT OnRoundRobin(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(2), S_OK; }
    HRESULT OnRoundRobinSubset(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(3), S_OK; }
    HRESULT OnAutoAssigned(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(8), S_OK; }
    HRESULT OnWeightedPaths(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(5), S_OK; }
    HRESULT OnLeastQueueDepth(bool&, CSnapInObjectRootBase*) { return SetLBPolicy(4), S_OK; }
    HRESULT OnPRKey(bool&, CSnapInObjectRootBase* root) { return ShowPRKeyDialog(root), S_OK; }

    // One path command: the service's method, its failure message.
    HRESULT PathCommand(HRESULT (IPathMgmt::*method)(ULONG), ULONG dsmId, UINT failureMessage);
    // Shows 258 for a disk the service no longer knows, else `message`.
    void ShowFailure(IConsole* console, HRESULT hr, UINT message);
    void Reenumerate(IConsole* console);

    lomarin::DiskTexts m_disk;
    CMPMgmtData* m_pParent;
    com::ComPtr<IPathMgmt> m_spPathMgmt;
    std::vector<CPathManagementData*> m_paths;
    NodeConsoles m_consoles;
    bool m_bInitialised = false;
    bool m_bResultShown = false;
    std::u16string m_columnText;
};
