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

// Configuration dialogs: Japanese and English templates.
#define IDD_CONFIG3RD_JA 123
#define IDD_CONFIG3RD_EN 130
#define IDD_CONFIG1ST_JA 124
#define IDD_CONFIG1ST_EN 133
#define IDD_SECONDARY_JA 126
#define IDD_SECONDARY_EN 132
#define IDD_LOGSET_JA 127
#define IDD_LOGSET_EN 131
#define IDD_CALLSET_JA 504
#define IDD_CALLSET_EN 523
#define IDD_CALLPAGE_JA 511
#define IDD_CALLPAGE_EN 518
#define IDD_BASICPAGE_JA 112
#define IDD_BASICPAGE_EN 513

// Controls of the provider dialogs.
#define IDC_CFG_MAKECALL 1015
#define IDC_CFG_TIMEOUT 1014
#define IDC_CFG_GRP_SYSTEM 1106
#define IDC_CFG_LBL_COMPANY 1107
#define IDC_CFG_LBL_VERSION 1108
#define IDC_CFG_COMPANY 1109
#define IDC_CFG_VERSION 1110
#define IDC_CFG_GRP_STATUS 1111
#define IDC_CFG_GRP_NETWORK 1113
#define IDC_CFG_DETAILCFG 1114
#define IDC_CFG_LBL_PBXADDR 1115
#define IDC_CFG_LBL_PBXPORT 1116
#define IDC_CFG_LBL_MYADDR 1117
#define IDC_CFG_LBL_TIMEOUT 1118
#define IDC_CFG_PBXADDR 1119
#define IDC_CFG_PBXPORT 1120
#define IDC_CFG_MYADDR 1121
#define IDC_CFG_REFRESH 1122
#define IDC_CFG_GRP_MODE 1124
#define IDC_CFG_MULTI 1125
#define IDC_CFG_SINGLE 1126
#define IDC_CFG_LOGSET 1127
#define IDC_CFG_GRP_LOG 1128
#define IDC_CFG_DETAIL 1129
#define IDC_CFG_OK 1130
#define IDC_CFG_HELP 1131
#define IDC_CFG_CANCEL 1132
#define IDC_CFG_TAB 1133
#define IDC_CFG_LIST 1138
#define IDC_CFG_STATUS 1149
// First-party dialog's own controls (1118 and 1129 change role there).
#define IDC_CFG1_LBL_EXT 1118
#define IDC_CFG1_EXT 1129
#define IDC_CFG1_EXTNAME 1134
#define IDC_CFG1_LINECFG 1135
#define IDC_CFG1_LBL_EXTNAME 1136
#define IDC_CFG1_GRP_LINE 1154
#define IDC_CFG1_OUTLOOK 1155

// Secondary-address dialog: the edits of positions 1 to 8.
#define IDC_SEC_GROUP 1139
// Log-setting dialog.
#define IDC_LOG_GROUP 1151
#define IDC_LOG_NORMAL 1147
#define IDC_LOG_TRACE 1148

// Call-setting dialog and the sheet's pages.
#define IDC_LINE_GRP_NAME 1024
#define IDC_LINE_NAME 1025
#define IDC_LINE_GRP_ID 1026
#define IDC_LINE_LINEID 1028
#define IDC_LINE_PHONEID 1029
#define IDC_LINE_PAGEPHONE 1030
#define IDC_LINE_GRP_MODE 1054
#define IDC_LINE_SPEAKER 1057
#define IDC_LINE_HEADSET 1058
#define IDC_LINE_PC 1059
#define IDC_LINE_OK 1021
#define IDC_LINE_CANCEL 1022
#define IDC_LINE_HELP 1153
#define IDC_LINE_LBL_PAGEPHONE 1156
#define IDC_BASIC_NAME 202
#define IDC_BASIC_NUMBER 203
#define IDC_BASIC_MODE0 215
#define IDC_BASIC_MODE1 216
#define IDC_BASIC_MODE2 217
#define IDC_BASIC_MODE3 218
#define IDC_BASIC_HIDEOUT 230
#define IDC_BASIC_HIDEIN 231
#define IDC_BASIC_TRUNKS 232
#define IDC_BASIC_HIDEINT 233

// Help contexts.
#define UI_HELP_PROVIDER 0x11001
#define UI_HELP_DEVICES 0x11002
#define UI_HELP_CALLSET 0x12001
#define UI_HELP_BASIC 0x12002
#define UI_HELP_SECONDARY 0x13001
#define UI_HELP_LOGSET 0x14001
