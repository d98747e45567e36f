// Process-wide state of TLV_TSPUI and the IDs of its resources.
#pragma once

#include <windows.h>

// The library's module handle, kept by the library entry.
extern HINSTANCE G_tspui_hinst;

// Dialog templates.
#define IDD_TALKDROP 102

// Controls of the talk/drop dialog.
#define IDC_TALKDROP_PROMPT 1007
#define IDC_TALKDROP_GUIDE 1009
#define IDC_TALKDROP_HANGUP 1018
#define IDC_TALKDROP_TALK 1019

// Texts of the talk/drop dialog: base + language offset (0 English, 10
// Japanese) + text index.
#define IDS_TALKDROP_BASE 1100
#define IDS_TALKDROP_JAPANESE 10
#define IDS_TALKDROP_GUIDE 0
#define IDS_TALKDROP_PROMPT 1
#define IDS_TALKDROP_RINGBACK 2
#define IDS_TALKDROP_TALK 3
#define IDS_TALKDROP_HANGUP 4
#define IDS_TALKDROP_COUNT 5
