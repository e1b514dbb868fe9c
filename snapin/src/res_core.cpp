// The module's own resources: string table entries of the module and the
// about object, registry scripts 239 and 232, the scope image strips, the
// about object's icon and folder bitmaps, and the version resource.

#include "resource.h"
#include "resources.h"

namespace {

// Registry script of CMPMgmt: the snap-in's key (an extension only: no
// StandAlone, no NodeTypes), its extension values under both host node
// types, its ProgIDs and its class.
constexpr const char16_t kScriptMPMgmt[] = uR"(HKLM
{
    NoRemove Software
    {
        NoRemove Microsoft
        {
            NoRemove MMC
            {
                NoRemove Snapins
                {
                    ForceRemove '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                    {
                        val NameString = s 'Data Kaldo(R) DSM Management'
                        val About = s '{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}'
                    }
                }
                NoRemove NodeTypes
                {
                    NoRemove '{476e644a-aaff-11d0-b944-00c04fd8d5b0}'
                    {
                        NoRemove Extensions
                        {
                            NoRemove NameSpace
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove ContextMenu
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove PropertySheet
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove ToolBar
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                        }
                    }
                    NoRemove '{F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9}'
                    {
                        NoRemove Extensions
                        {
                            NoRemove NameSpace
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove ContextMenu
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove PropertySheet
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                            NoRemove ToolBar
                            {
                                val '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt'
                            }
                        }
                    }
                }
            }
        }
    }
}
HKCR
{
    Lomarin.MPMgmt.1 = s 'MPMgmt Class'
    {
        CLSID = s '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}'
    }
    Lomarin.MPMgmt = s 'MPMgmt Class'
    {
        CLSID = s '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}'
        CurVer = s 'Lomarin.MPMgmt.1'
    }
    NoRemove CLSID
    {
        ForceRemove '{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}' = s 'MPMgmt Class'
        {
            ProgID = s 'Lomarin.MPMgmt.1'
            VersionIndependentProgID = s 'Lomarin.MPMgmt'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{D931E839-19AD-44AA-A45C-5BA28700443C}'
        }
    }
}
)";

// Registry script of CMPMgmtAbout: one ProgID, its own current version.
constexpr const char16_t kScriptAbout[] = uR"(HKCR
{
    MPMgmtAbout.1 = s 'MPMgmtAbout Class'
    {
        CLSID = s '{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}'
        CurVer = s 'MPMgmtAbout.1'
    }
    NoRemove CLSID
    {
        ForceRemove '{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}' = s 'MPMgmtAbout Class'
        {
            ProgID = s 'MPMgmtAbout.1'
            VersionIndependentProgID = s 'MPMgmtAbout.1'
            ForceRemove Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
        }
    }
}
)";

// A plain picture: `count` images of side by side pixels, each a framed
// square in a colour of its own on the transparent colour RGB(0, 128, 128).
mmc::BitmapResource Strip(int count, int side) {
    // The images lie side by side in one bitmap, so Strip(32, 16) makes 512 by 16 pixels and image
    // 20 takes up columns 320 to 335.
    mmc::BitmapResource b;
    b.width = count * side;
    b.height = side;
    // The whole strip starts transparent and the loops paint only the squares, which leaves a
    // transparent margin round each image.
    b.pixels.assign(static_cast<size_t>(b.width) * static_cast<size_t>(b.height), 0x008080);
    for (int i = 0; i < count; ++i) {
        // The product is reduced first and 0x202020 is added last. With 32 images the remainder
        // changes nothing: i = 31 gives 12,397,365, still below 0xC0C0C0 (12,632,256), so all 32
        // colours differ. The sum stays between 0x202020 and 0xE0E0DF, so it fits 24 bits and can
        // equal neither the transparent 0x008080 nor the black of the frame.
        const uint32_t colour = 0x202020u + static_cast<uint32_t>(i) * 0x061A2Bu % 0xC0C0C0u;
        // The margin is an eighth of the side, rounded down: side 16 paints pixels 2 to 13, side
        // 32 paints 4 to 27.
        for (int y = side / 8; y < side - side / 8; ++y)
            for (int x = side / 8; x < side - side / 8; ++x) {
                // The frame is one pixel thick and lies inside the square: at side 16 it is where
                // x or y is 2 or 13.
                const bool edge = y == side / 8 || y == side - side / 8 - 1 || x == side / 8 || x == side - side / 8 - 1;
                // A row of pixels runs across the whole strip, so one step down is b.width and not
                // side. In a strip of 32 images of side 16, image 20 at x = 2, y = 2 is pixel 2 *
                // 512 + 322 = 1346.
                b.pixels[static_cast<size_t>(y) * b.width + static_cast<size_t>(i * side + x)] = edge ? 0x000000 : colour;
            }
    }
    return b;
}

}  // namespace

// Adds to the table it is given and clears nothing, so it can share one table with
// AddNodeResources. Within a group such as strings or bitmaps, an id must not be used by both
// functions, since the later assignment would replace the earlier one.
void AddCoreResources(mmc::ModuleResources& r) {
    r.strings[IDS_PROJNAME] = u"Lomarin";
    // Adjacent literals join without a separator, so the space at the end of each piece belongs to
    // the text.
    r.strings[IDS_MPMGMT_DESC] =
        u"Data Kaldo(R) DSM Management lets you view and manage the virtual disks of this computer or another "
        u"one and the paths to them. Copyright (C) Korvel, Inc. All rights reserved. This program is protected "
        u"by copyright law and international treaties.";
    r.strings[IDS_MPMGMT_PROVIDER] = u"Korvel, Inc.";
    r.strings[IDS_HELPFILE] = u"KALDO_DSM.chm";
    r.strings[IDS_MPMGMT_BRAND_PROVIDER] = u"Qor Storage Systems, Inc.";

    // In both scripts NoRemove protects keys shared with other software, such as Microsoft and
    // CLSID, from being deleted on unregistration, while ForceRemove clears the module's own keys
    // before writing them. The server path is left as %MODULE%, which whoever runs the scripts has
    // to replace with the module's path.
    r.registryScripts[IDR_MPMGMT] = kScriptMPMgmt;
    r.registryScripts[IDR_MPMGMTABOUT] = kScriptAbout;

    // Both sizes need the same images in the same order, because one index serves for either. The
    // 32 images cover indexes 0 to 31; the highest one named in node_texts.h is kImageBootDisk,
    // 30. A higher image code needs a larger count in both calls.
    r.bitmaps[IDB_SCOPE_16] = Strip(32, 16);
    r.bitmaps[IDB_SCOPE_32] = Strip(32, 32);
    // The closed and the open folder get the same picture, a single square in the first colour.
    r.bitmaps[IDB_FOLDER_16] = Strip(1, 16);
    r.bitmaps[IDB_FOLDER_OPEN_16] = Strip(1, 16);
    r.bitmaps[IDB_FOLDER_32] = Strip(1, 32);
    r.icons[IDI_MPMGMT] = mmc::IconResource{32, 32};

    win32::VersionResource v;
    // Each part is a WORD, so 65535 is the limit. The same number stands again as text in
    // FileVersion and ProductVersion below, and nothing derives one from the other: change all
    // three together.
    const WORD version[4] = {3, 4, 35384, 2230};
    std::copy(version, version + 4, v.fileVersion);
    std::copy(version, version + 4, v.productVersion);
    v.strings = {
        {u"CompanyName", u"Korvel, Inc."},
        {u"FileDescription", u"Data Kaldo(R) DSM Management snap-in"},
        {u"FileVersion", u"3.4.35384.2230"},
        {u"InternalName", u"Lomarin"},
        {u"OriginalFilename", u"Lomarin.dll"},
        {u"ProductName", u"Kaldo DSM"},
        {u"ProductVersion", u"3.4.35384.2230"},
    };
    r.version = v;
}

// The table is built on the first call and shared by all later ones. C++ guarantees that a local
// static is initialised once even if threads arrive together, and the const reference keeps
// callers from changing it.
const mmc::ModuleResources& LomarinResources() {
    static const mmc::ModuleResources table = [] {
        mmc::ModuleResources r;
        AddCoreResources(r);
        AddNodeResources(r);
        return r;
    }();
    return table;
}
