// "Virtual Disks" (CMPMgmtData), the one child of the top node: its own
// connection to the service, the list of the host's virtual disks (one
// CVirtualDiskData scope node each) under eight columns, the status-bar
// texts, and the About command the top node forwards to it.
#pragma once

#include <vector>

#include "mpmgmt.h"

class CVirtualDiskData;

class CMPMgmtData : public CSnapInItemImpl<CMPMgmtData> {
public:
    static constexpr const GUID* m_NODETYPE = &NODETYPE_MPMgmtData;
    static constexpr const OLECHAR* m_SZNODETYPE = u"3025C0F8-51F9-4C81-997B-929354AF6D40";
    static constexpr const OLECHAR* m_SZDISPLAY_NAME = u"Virtual Disks";
    static constexpr const CLSID* m_SNAPIN_CLASSID = &CLSID_MPMgmt;

    BEGIN_SNAPINTOOLBARID_MAP(CMPMgmtData)
        SNAPINTOOLBARID_ENTRY(239)
    END_SNAPINTOOLBARID_MAP()

    CMPMgmtData(CMPMgmtExtData* holder, int defaultPolicy);
    ~CMPMgmtData() override;

    HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                   IComponent* component, DATA_OBJECT_TYPES type) override;
    HRESULT GetScopePaneInfo(SCOPEDATAITEM* item) override;
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        return StandardResultViewType(viewType, viewOptions);
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM* item) override;
    BOOL UpdateToolbarButton(UINT id, BYTE state) override;

    // The connection of this node to the service of the holder's computer.
    HRESULT InitMPIOInfo();
    // Reads the virtual disks into disk nodes (not yet in the console).
    HRESULT EnumVirtualDiskNodes();
    void SetDefaultPolicy(int code);
    LPOLESTR GetColumnText(int column);
    void InsertDiskColumns(IConsole* console);
    // "Operation Status : text" on the status bar of the component's console.
    void SetOperationStatus(const char16_t* text);
    // The About command: the service's version in the About dialog.
    HRESULT OnAbout(CSnapInObjectRootBase* root);

    void AddDiskNode(CVirtualDiskData* node) { m_disks.push_back(node); }
    void DeleteDiskNodes();
    void InsertDiskScopeItems();
    void DeleteDiskScopeItems();
    // Lets go of the disks, their scope items and the service, as when the
    // console removes this node's children; the next expansion starts afresh.
    void RemoveChildren();
    // UpdateAllViews for this node.
    void NotifyViews();
    void ReleaseService() { m_spPathMgmt.Reset(); }
    bool ResultPaneShown() const { return m_bResultShown; }
    CMPMgmtExtData* Holder() const { return m_pExtData; }
    IConsole* AnyConsole() const { return m_consoles.Any(); }
    const std::vector<CVirtualDiskData*>& Disks() const { return m_disks; }

private:
    // Frees the disk records the service gave last.
    void FreeDiskBuffer();
    void Reenumerate(IConsole* console);

    CMPMgmtExtData* m_pExtData;
    int m_defaultPolicy = 0;
    std::u16string m_defaultPolicyText;
    NodeConsoles m_consoles;
    bool m_bInitialised = false;
    bool m_bNeedsEnumeration = true;
    bool m_bResultShown = false;
    com::ComPtr<IPathMgmt> m_spPathMgmt;
    std::vector<CVirtualDiskData*> m_disks;
    _VD_INFO_BUFFER m_vdBuffer{};
    std::u16string m_columnText;
};
