/*
 * Runs the snap-in's modal dialogs: about, reservation key, path weight and IQN. DoModal hands the
 * object to the window as its creation parameter, and Proc stores that pointer with the window at
 * WM_INITDIALOG and from then on passes commands to the object. A dialog fills its controls in
 * OnInit and handles its own buttons in OnCommand, leaving OK and Cancel to the base unless it has
 * to act first. The path weight dialog is the one that changes something, through the service
 * connection it was given.
 */
#include "dialogs.h"

#include <algorithm>
#include <cstdio>

#include "com/objbase.h"
#include "node_common.h"
#include "nt/ntdef.h"

using lomarin::LoadText;
using namespace lomarin;

INT_PTR DialogBase::DoModal(HWND parent) {
    // Returns when the dialog has ended, with the value given to EndDialog, so the object outlives
    // its window.
    return DialogBoxParamW(CSnapInItem::ResourceInstance(), MAKEINTRESOURCEW(templateId_), parent, Proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR DialogBase::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer. Windows sends some messages before that
    // one, hence the check at WM_COMMAND.
    auto* self = reinterpret_cast<DialogBase*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<DialogBase*>(lParam);
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        // Has to be set before OnInit, which reaches the controls through `window_`.
        self->window_ = dialog;
        self->OnInit();
        return TRUE;
    }
    if (message == WM_COMMAND && self != nullptr) {
        // The notification code in the high word is dropped, so messages from an edit control
        // arrive here as well; ids that no dialog handles fall through without effect.
        self->OnCommand(LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

void DialogBase::OnCommand(WORD id) {
    if (id == IDOK || id == IDCANCEL) EndDialog(window_, id);
}

void DialogBase::ShowHelp(const char16_t* topic) { ShowHelpTopic(console_.Get(), topic); }

void DialogBase::Error(UINT stringId, size_t room) {
    WCHAR caption[256] = {};
    // The message box takes the dialog's own title as its caption.
    GetWindowTextW(window_, caption, 256);
    const std::u16string text = LoadText(stringId, room);
    MessageBoxW(window_, text.c_str(), caption, MB_ICONERROR);
}

// ---------------------------------------------------------------- about

CAboutDialog::CAboutDialog(IConsole* console, ULONG first, ULONG second, const WCHAR* specialBuild)
    : DialogBase(IDD_ABOUT, console), first_(first), second_(second) {
    // The service writes at most 254 characters; a longer text is cut.
    if (specialBuild != nullptr) {
        size_t n = 0;
        while (n < 254 && specialBuild[n] != 0) ++n;
        // A text of one character is not taken, in line with OnInit, which needs two before it
        // shows the text in place of the numbers.
        if (n >= 2) std::copy(specialBuild, specialBuild + n, specialBuild_);
    }
}

void CAboutDialog::OnInit() {
    if (specialBuild_[0] == 0 || specialBuild_[1] == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Version: %d.%d.%d.%d", static_cast<int>(first_ >> 16),
                      static_cast<int>(first_ & 0xFFFF), static_cast<int>(second_ >> 16),
                      static_cast<int>(second_ & 0xFFFF));
        version_ = nt::Widen(text);
    } else {
        version_ = u"Version: " + std::u16string(specialBuild_);
    }
    SetDlgItemTextW(window_, IDC_ABOUT_VERSION, version_.c_str());
    SetDlgItemTextW(window_, IDC_ABOUT_WEB, LoadText(BrandIsMaker() ? 125 : 124, 256).c_str());
}

// ---------------------------------------------------------------- reservation key

CPRKeyDlg::CPRKeyDlg(IConsole* console, IPathMgmt* service, const UCHAR key[8], std::u16string displayText)
    : DialogBase(IDD_PRKEY, console), service_(service), display_(std::move(displayText)) {
    std::copy(key, key + 8, key_);
}

void CPRKeyDlg::OnInit() {
    // The text takes 25 characters: a colon and a blank, eight pairs of digits and seven dashes.
    char hex[40];
    std::snprintf(hex, sizeof hex, ": %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", key_[0], key_[1], key_[2], key_[3],
                  key_[4], key_[5], key_[6], key_[7]);
    const std::u16string text = display_ + nt::Widen(hex);
    SetDlgItemTextW(window_, IDC_PRKEY_TEXT, text.c_str());
    EnableWindow(GetDlgItem(window_, IDC_PRKEY_TEXT), TRUE);
}

void CPRKeyDlg::OnCommand(WORD id) {
    if (id == IDHELP) ShowHelp(kTopicPRKey);
    else DialogBase::OnCommand(id);
}

// ---------------------------------------------------------------- path weight

CPathWeightDlg::CPathWeightDlg(IConsole* console, IPathMgmt* service)
    : DialogBase(IDD_PATHWEIGHT, console), service_(service) {}

void CPathWeightDlg::OnInit() {
    SetDlgItemTextW(window_, IDC_WEIGHT_EDIT, nt::Widen(std::to_string(weight_)).c_str());
    HWND edit = GetDlgItem(window_, IDC_WEIGHT_EDIT);
    EnableWindow(edit, TRUE);
    // Ten digits are enough for the largest ULONG, 4294967295. The buffer in OnCommand has 11
    // places, for these and the terminator.
    SendMessageW(edit, EM_LIMITTEXT, 10, 0);
}

void CPathWeightDlg::OnCommand(WORD id) {
    if (id == IDHELP) return ShowHelp(kTopicPathWeight);
    if (id != IDOK) return DialogBase::OnCommand(id);
    WCHAR text[11] = {};
    GetDlgItemTextW(window_, IDC_WEIGHT_EDIT, text, 11);
    // Ten digits can exceed 32 bits, as 9999999999 does, so the value is compared with the limit
    // in 64 bits and narrowed only after that.
    const ULONGLONG weight = ParseWeight(text);
    HWND edit = GetDlgItem(window_, IDC_WEIGHT_EDIT);
    if (weight >= kWeightLimit) {
        SetFocus(edit);
        // Selects the whole text, so that typing replaces the refused value.
        SendMessageW(edit, EM_SETSEL, 0, -1);
        Error(137, 1024);
        return;  // stays open
    }
    // Without a connection nothing can be set; S_OK alone is success (the
    // service's "no such LUN" is success-coded).
    const HRESULT hr = service_ ? service_->SetPathWeight(dsmId_, static_cast<ULONG>(weight)) : E_POINTER;
    if (hr != S_OK) {
        SetFocus(edit);
        SendMessageW(edit, EM_SETSEL, 0, -1);
        Error(hr == KMP_E_LUN_NOT_FOUND ? 258 : 136, 1024);
    }
    EndDialog(window_, IDOK);
}

// ---------------------------------------------------------------- IQN

CShowIqnDlg::CShowIqnDlg(IConsole* console, IPathMgmt* service, std::u16string iqn)
    : DialogBase(IDD_SHOWIQN, console), service_(service), iqn_(std::move(iqn)) {}

void CShowIqnDlg::OnInit() {
    HWND edit = GetDlgItem(window_, IDC_IQN_EDIT);
    EnableWindow(edit, TRUE);
    // Shows the IQN given to the constructor; this dialog does not read the edit control back.
    SetDlgItemTextW(window_, IDC_IQN_EDIT, iqn_.c_str());
}

void CShowIqnDlg::OnCommand(WORD id) {
    if (id == IDHELP) ShowHelp(kTopicShowIqn);
    else DialogBase::OnCommand(id);
}

