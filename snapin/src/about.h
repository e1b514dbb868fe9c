// CMPMgmtAbout: what the console's snap-in manager shows of the snap-in
// (description, provider, version, images).
#pragma once

#include <vector>

#include "snapin.h"

class CMPMgmtAbout : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CMPMgmtAbout, &CLSID_MPMgmtAbout>,
                     public ISnapinAbout {
public:
    BEGIN_COM_MAP(CMPMgmtAbout)
        COM_INTERFACE_ENTRY(ISnapinAbout)
    END_COM_MAP()

    DECLARE_REGISTRY_RESOURCEID(IDR_MPMGMTABOUT)

    // The images given out stay valid while the object lives; they go with it.
    void FinalRelease();

    HRESULT GetSnapinDescription(LPOLESTR* description) override;
    HRESULT GetProvider(LPOLESTR* name) override;
    HRESULT GetSnapinVersion(LPOLESTR* version) override;
    HRESULT GetSnapinImage(HICON* appIcon) override;
    HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* smallOpen, HBITMAP* large, COLORREF* mask) override;

private:
    std::vector<HICON> icons_;
    std::vector<HBITMAP> bitmaps_;
};

// The module file's product version ("\StringFileInfo\040904b0\ProductVersion"
// of "Lomarin.dll") into `text` (room for `room` characters with the
// terminator; a longer value is cut). False when any step fails.
bool GetModuleProductVersion(WCHAR* text, size_t room);
