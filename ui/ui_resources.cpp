// The library's resources: dialog templates and string texts, in UTF-8.
#include <plat/resources.h>
#include <win32/dialogs.h>

#include "config_templates.h"
#include "ui_module.h"

namespace {

// Talk/drop: a two-line prompt, a two-line guide, Talk (hidden until the far
// end rings) and Hang Up. No button is the default and none takes the focus,
// so that Enter gives IDOK and ends the dialog without a report.
const TLV_DLGITEM kTalkDropItems[] = {
    {"STATIC", IDC_TALKDROP_PROMPT, "", SS_LEFT | WS_VISIBLE, 10, 8, 190, 20},
    {"STATIC", IDC_TALKDROP_GUIDE, "", SS_LEFT | WS_VISIBLE, 10, 32, 190, 20},
    {"BUTTON", IDC_TALKDROP_TALK, "", BS_PUSHBUTTON | WS_DISABLED, 40, 58, 60, 14},
    {"BUTTON", IDC_TALKDROP_HANGUP, "", BS_PUSHBUTTON | WS_VISIBLE, 110, 58, 60, 14},
};

const TLV_DLGTEMPLATE kDialogs[] = {
    {IDD_TALKDROP, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT, "Varnok Quelvary",
     "MS UI Gothic", 9, 0, 0, 210, 80, kTalkDropItems, sizeof kTalkDropItems / sizeof kTalkDropItems[0]},
    UI_CONFIG_TEMPLATES,
};

#define TD(lang, idx) (IDS_TALKDROP_BASE + (lang) + (idx))
const TLV_STRINGRES kStrings[] = {
    {TD(0, IDS_TALKDROP_GUIDE), "To disconnect, click Hang Up and\nreplace the handset."},
    {TD(0, IDS_TALKDROP_PROMPT), "Lift the handset."},
    {TD(0, IDS_TALKDROP_RINGBACK), "Lift the handset and click Talk."},
    {TD(0, IDS_TALKDROP_TALK), "&Talk"},
    {TD(0, IDS_TALKDROP_HANGUP), "Hang &Up"},
    {TD(IDS_TALKDROP_JAPANESE, IDS_TALKDROP_GUIDE), "切断するには、切断をクリックして、\n受話器を置いてください。"},
    {TD(IDS_TALKDROP_JAPANESE, IDS_TALKDROP_PROMPT), "受話器を取ってください。"},
    {TD(IDS_TALKDROP_JAPANESE, IDS_TALKDROP_RINGBACK), "受話器を取り、そして\n接続をクリックしてください。"},
    {TD(IDS_TALKDROP_JAPANESE, IDS_TALKDROP_TALK), "接続(&T)"},
    {TD(IDS_TALKDROP_JAPANESE, IDS_TALKDROP_HANGUP), "切断(&D)"},
};
#undef TD

}  // namespace

TLV_RESOURCE_TABLE(kDialogs, sizeof kDialogs / sizeof kDialogs[0], kStrings, sizeof kStrings / sizeof kStrings[0],
                   nullptr, 0);
