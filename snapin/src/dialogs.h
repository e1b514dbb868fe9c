// The snap-in's four modal dialogs, shown over the console's main window:
// the service's version (CAboutDialog), a disk's persistent reservation
// key (CPRKeyDlg), a path's weight (CPathWeightDlg) and a path's
// initiator IQN (CShowIqnDlg); and the paths of the help file and its
// topics.
#pragma once

#include <string>

#include "com/comptr.h"
#include "mmc/mmc.h"
#include "node_texts.h"
#include "tarnwell/pathmgmt.h"

namespace lomarin {

// Dialog resources.
enum : WORD {
    IDD_ABOUT = 251,
    IDD_PRKEY = 252,
    IDD_PATHWEIGHT = 259,
    IDD_SHOWIQN = 262,
    IDC_ABOUT_VERSION = 210,
    IDC_ABOUT_WEB = 213,
    IDC_PRKEY_TEXT = 215,
    IDC_PRKEY_NOTE = 216,
    IDC_WEIGHT_EDIT = 260,
    IDC_WEIGHT_NOTE = 261,
    IDC_IQN_EDIT = 263,
    IDC_IQN_NOTE = 264,
};

// Help topics of the nodes and dialogs.
inline constexpr const char16_t* kTopicTopNode = u"GUID-4BF77F09-608B-487D-A2E9-7CA85C3EB9DC.html";
inline constexpr const char16_t* kTopicDisks = u"GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html";
inline constexpr const char16_t* kTopicPathRow = u"GUID-B1AB30D0-2AA8-4ACC-B6AC-20844214B3C2.html";
inline constexpr const char16_t* kTopicShowIqn = u"GUID-70082F85-B017-455A-B240-7D4D26EA36CB.html";
inline constexpr const char16_t* kTopicPRKey = u"GUID-C3689276-67A1-4391-A992-54354B81CCAB.html";
inline constexpr const char16_t* kTopicPathWeight = u"GUID-8EF9A4AA-1B0B-4B65-8BAB-30D2ACD42661.html";

// Weights from this value up are refused (the edit takes ten digits).
inline constexpr ULONGLONG kWeightLimit = 2147000000ull;

}  // namespace lomarin

// The run of a modal dialog over a template of the module's resources:
// WM_INITDIALOG to OnInit, button presses to OnCommand.
class DialogBase {
public:
    DialogBase(WORD templateId, IConsole* console) : templateId_(templateId), console_(console) {}
    virtual ~DialogBase() = default;
    DialogBase(const DialogBase&) = delete;
    DialogBase& operator=(const DialogBase&) = delete;

    // The closing button's id; -1 when the dialog cannot be shown.
    INT_PTR DoModal(HWND parent);

protected:
    virtual void OnInit() = 0;
    // OK and Cancel close the dialog unless a dialog says otherwise.
    virtual void OnCommand(WORD id);
    // The dialog's topic shown through the console's help display.
    void ShowHelp(const char16_t* topic);
    // The message box of the window system over the dialog, with the
    // dialog's caption.
    void Error(UINT stringId, size_t room);

    HWND window_ = nullptr;
    WORD templateId_;
    com::ComPtr<IConsole> console_;

private:
    static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};

class CAboutDialog : public DialogBase {
public:
    // `first` came back in pdwFileVersionLS, `second` in pdwFileVersionMS.
    CAboutDialog(IConsole* console, ULONG first, ULONG second, const WCHAR* specialBuild);
    const std::u16string& VersionText() const { return version_; }

protected:
    void OnInit() override;

private:
    ULONG first_;
    ULONG second_;
    WCHAR specialBuild_[255] = {};
    std::u16string version_;
};

class CPRKeyDlg : public DialogBase {
public:
    CPRKeyDlg(IConsole* console, IPathMgmt* service, const UCHAR key[8], std::u16string displayText);

protected:
    void OnInit() override;
    void OnCommand(WORD id) override;

private:
    com::ComPtr<IPathMgmt> service_;  // kept, not used
    UCHAR key_[8];
    std::u16string display_;
};

class CPathWeightDlg : public DialogBase {
public:
    CPathWeightDlg(IConsole* console, IPathMgmt* service);
    void SetPathWeight(ULONG dsmId, ULONG weight) {
        dsmId_ = dsmId;
        weight_ = weight;
    }

protected:
    void OnInit() override;
    void OnCommand(WORD id) override;

private:
    com::ComPtr<IPathMgmt> service_;
    ULONG weight_ = 255;
    ULONG dsmId_ = 0;
};

class CShowIqnDlg : public DialogBase {
public:
    CShowIqnDlg(IConsole* console, IPathMgmt* service, std::u16string iqn);

protected:
    void OnInit() override;
    void OnCommand(WORD id) override;

private:
    com::ComPtr<IPathMgmt> service_;  // kept, not used
    std::u16string iqn_;
};
