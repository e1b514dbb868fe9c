/*
 * Loads string resources and finds the console and its namespace for the node classes, yielding an
 * empty string or null when there is nothing to give.
 */
#include "node_common.h"

#include <vector>

namespace lomarin {

std::u16string LoadText(UINT id, size_t room) {
    std::vector<WCHAR> buffer(room + 1, 0);
    const int n = LoadStringW(CSnapInItem::ResourceInstance(), id, buffer.data(), static_cast<int>(room));
    return std::u16string(buffer.data(), static_cast<size_t>(n > 0 ? n : 0));
}

IConsole* ConsoleOfRoot(CSnapInObjectRootBase* root) {
    if (root == nullptr) return nullptr;
    // The casts rely on m_nType alone: CMPMgmt derives from CSnapInObjectRoot with 1,
    // CMPMgmtComponent with 2.
    if (root->m_nType == 1) return static_cast<CMPMgmt*>(root)->m_spConsole.Get();
    if (root->m_nType == 2) return static_cast<CMPMgmtComponent*>(root)->m_spConsole.Get();
    return nullptr;
}

com::ComPtr<IConsoleNameSpace2> NameSpaceOf(IConsole* console) {
    com::ComPtr<IConsoleNameSpace2> ns;
    if (console != nullptr) console->QueryInterface(IID_IConsoleNameSpace2, ns.PutVoid());
    return ns;
}

}  // namespace lomarin
