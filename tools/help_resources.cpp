// TLV_Help's resources: its texts in both languages and its icons.
#include "plat/resources.h"

namespace {

// Holds the texts and icons that the program loads by number. help_choose picks the message and
// title IDs, and the window class name is loaded from here too, so the numbers must match those in
// its tables.
const TLV_STRINGRES kStrings[] = {
    {103, "TLV_Helper"},
    {104, "Varnok Quelvary Telephony Driver (1st) is connecting to PBX..."},
    {105, "Varnokｸｪﾙｳﾞｧﾘ ﾃﾚﾌｫﾆｰﾄﾞﾗｲﾊﾞ(1st)を登録中..."},
    {106, "しばらくお待ちください．．．"},
    {107, "Initializing..."},
    {108, "Prasketh Telephony Driver (1st) is connecting to PBX..."},
    {109, "TLV_HELPER"},
    {110, "Prasketh ﾃﾚﾌｫﾆｰﾄﾞﾗｲﾊﾞ(1st)を登録中..."},
    {111, "RM4600 Telephony Driver (1st) is connecting to PBX..."},
    {112, "RM4600 ﾃﾚﾌｫﾆｰﾄﾞﾗｲﾊﾞ(1st)を登録中..."},
    {113, "Post QXV Telephony Driver (1st) is connecting to PBX..."},
    {114, "Post QXV ﾃﾚﾌｫﾆｰﾄﾞﾗｲﾊﾞ(1st)を登録中..."},
    {121, "Talvern Telephony Driver (1st) is connecting to PBX..."},
    {122, "Talvern ﾃﾚﾌｫﾆｰﾄﾞﾗｲﾊﾞ(1st)を登録中..."},
};

const TLV_ICONRES kIcons[] = {
    {107, "network-wired"},
    {108, "network-wired"},
};

} // namespace

// The string count follows its array, but the icon count is written out and must change with
// kIcons.
TLV_RESOURCE_TABLE(nullptr, 0, kStrings, sizeof kStrings / sizeof kStrings[0], kIcons, 2);
