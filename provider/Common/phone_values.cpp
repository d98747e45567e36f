// Phone value conversions and the button tables of the telephone types and
// button kits. The tables share one layout; each differs in its feature
// keys, line keys, soft-key texts and menu keys.
#include "vtsp_phone.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A button as a table holds it. Its ID is not stored, since it is the button's index in the table.
struct Button {
  DWORD mode;
  DWORD function;
  std::string text;
};

// A feature key with its button ID. Build places each entry by id, so a list may have gaps: an ID
// left out keeps the table's default entry.
struct Key {
  DWORD id;
  const char *text;
  DWORD function;
};

// Indexes into G_specs, so both must keep the same order. PickTable returns these as table
// numbers; its failures are negative and cannot collide with them.
enum TableId { TBL_A, TBL_B, TBL_C, KIT01, KIT02, KIT03, KIT09, KIT10, KIT11, TBL_COUNT };

struct TableSpec {
  bool japanese;       // "未使用" and "大型"
  bool softkey_spaced; // "Soft Key n" (else "SoftKeys n")
  // Line keys start at ID 28: 48 of them reach ID 75, 32 only ID 59, and IDs 60-75 then keep the
  // default entry.
  DWORD line_keys;     // 48 or 32
  bool one_touch;      // 81-92
  const Key *features; // IDs 12-27 and 94-100
  size_t nfeatures;
};

const Key G_keys_a[] = {{13, "LND", 35},   {14, "CONF", 1},  {15, "HOLD", 4},   {16, "FLASH", 23}, {17, "DND", 26},
                        {18, "CALL1", 0},  {19, "SPK", 0},   {20, "CALL2", 0},  {21, "MIC", 0},    {22, "MSG", 0},
                        {23, "SPD", 0},    {24, "CLEAR", 0}, {25, "CHECK", 0},  {26, "Volume Down", 20},
                        {27, "Volume Up", 19}};
const Key G_keys_b[] = {{12, "Transfer", 2}, {13, "Redial", 35}, {14, "Conf", 1},     {15, "Hold", 4},
                        {16, "Recall", 5},   {17, "Feature", 0}, {18, "Answer", 0},   {19, "Speaker", 0},
                        {21, "MIC", 0},      {22, "Message", 0}, {23, "Directry", 32}, {24, "Exit", 0},
                        {25, "Help", 0},     {26, "Volume Down", 20}, {27, "Volume Up", 19}};
const Key G_keys_kit10[] = {{12, "Transfer", 2}, {13, "Redial", 35}, {14, "Conf", 1},      {15, "Hold", 4},
                            {16, "Recall", 5},   {17, "Feature", 0}, {18, "Answer", 0},    {19, "Speaker", 0},
                            {21, "MIC", 0},      {22, "Message", 0}, {23, "Directory", 32}, {24, "Exit", 0},
                            {25, "Help", 0},     {26, "Volume Down", 20}, {27, "Volume Up", 19}};
const Key G_keys_c[] = {{12, "転送", 2},   {13, "再／短", 35}, {14, "会議", 1}, {15, "保留", 4}, {16, "フック", 23},
                        {17, "特殊", 0},   {18, "応答", 0},    {19, "スピーカ", 0}, {20, "発信", 0}, {24, "Exit", 0},
                        {25, "Help", 0},   {26, "▼", 20},      {27, "▲", 19}};
// The keys of G_keys_c, apart from the half-width slash in the text of ID 13. The table built from
// it also has 48 line keys instead of 32.
const Key G_keys_kit09[] = {{12, "転送", 2}, {13, "再/短", 35}, {14, "会議", 1}, {15, "保留", 4}, {16, "フック", 23},
                            {17, "特殊", 0}, {18, "応答", 0},   {19, "スピーカ", 0}, {20, "発信", 0}, {24, "Exit", 0},
                            {25, "Help", 0}, {26, "▼", 20},     {27, "▲", 19}};
// Functions 19 and 20 sit on IDs 97 and 98 here, not on 27 and 26 as in the lists without menu
// keys; 26 and 27 stay unassigned.
const Key G_keys_kit01[] = {{12, "転送", 2},  {15, "保留", 4},     {16, "フック", 23}, {17, "特殊", 0},
                            {18, "応答", 0},  {19, "スピーカ", 0}, {20, "発信", 0},    {24, "Exit", 0},
                            {25, "Help", 0},  {94, "メニュー", 0}, {95, "クリア", 0},  {96, "確定", 0},
                            {97, "△", 19},    {98, "▽", 20},       {99, "<| 再/短", 0}, {100, "|> 電話帳", 0}};
const Key G_keys_kit02[] = {{12, "Transfer", 2}, {15, "Hold", 4},   {16, "Recall", 5}, {17, "Feature", 0},
                            {18, "Answer", 0},   {19, "Speaker", 0}, {21, "MIC", 0},   {24, "Exit", 0},
                            {25, "Help", 0},     {94, "Menu", 0},   {96, "Enter", 0},  {97, "Up", 19},
                            {98, "Down", 20},    {99, "<| Redial", 0}, {100, "|> Dic", 0}};
const Key G_keys_kit03[] = {{14, "CONF", 1},  {15, "HOLD", 4},   {16, "FLASH", 23}, {17, "DND", 26},
                            {18, "CALL1", 0}, {19, "SPK", 0},    {20, "CALL2", 0},  {21, "MIC", 0},
                            {23, "SPD", 0},   {24, "CLEAR", 0},  {25, "CHECK", 0},  {94, "MENU", 0},
                            {96, "ENTER", 0}, {97, "UP", 19},    {98, "DOWN", 20},  {99, "<| LND", 0},
                            {100, "|> Dir", 0}};
// The same entries as G_keys_a; the two tables differ only in one_touch, which is off for this
// kit.
const Key G_keys_kit11[] = {{13, "LND", 35},  {14, "CONF", 1},  {15, "HOLD", 4},  {16, "FLASH", 23}, {17, "DND", 26},
                            {18, "CALL1", 0}, {19, "SPK", 0},   {20, "CALL2", 0}, {21, "MIC", 0},    {22, "MSG", 0},
                            {23, "SPD", 0},   {24, "CLEAR", 0}, {25, "CHECK", 0}, {26, "Volume Down", 20},
                            {27, "Volume Up", 19}};

// Fills two members of TableSpec at once, features and nfeatures. It needs the array itself: with
// a pointer, sizeof would give a wrong count.
#define KEYS(k) k, sizeof(k) / sizeof(k[0])
const TableSpec G_specs[TBL_COUNT] = {
    {false, true, 48, true, KEYS(G_keys_a)},      {false, false, 48, false, KEYS(G_keys_b)},
    {true, false, 32, false, KEYS(G_keys_c)},     {true, false, 48, false, KEYS(G_keys_kit01)},
    {false, false, 48, false, KEYS(G_keys_kit02)}, {false, true, 48, true, KEYS(G_keys_kit03)},
    {true, false, 48, false, KEYS(G_keys_kit09)}, {false, false, 48, false, KEYS(G_keys_kit10)},
    {false, true, 48, false, KEYS(G_keys_kit11)},
};
#undef KEYS

using Table = std::vector<Button>;

// Lays out one table by fixed ID ranges: 0-11 keypad, 28-75 line keys, 76-79 soft keys, 80 the
// large key, 81-92 one-touch keys, 101-214 DSS keys, 215-226 DSS control keys. Feature keys go
// into the gaps at 12-27 and 94-100.
Table Build(const TableSpec &s) {
  const char *none = s.japanese ? "未使用" : "No Feature";
  // Every ID first gets a default entry with mode 0, so IDs that no later step fills, such as 93,
  // can still be read. VTSP_BTN_MAXID must be at least 226, the highest index written below.
  Table t(VTSP_BTN_MAXID + 1, Button{0, 0, none});
  static const char *const keypad[12] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "#"};
  for (DWORD i = 0; i < 12; i++) t[i] = Button{PHONEBUTTONMODE_KEYPAD, 0, keypad[i]};
  for (DWORD n = 1; n <= s.line_keys; n++) t[27 + n] = Button{PHONEBUTTONMODE_LOCAL, 0, "Line Key " + std::to_string(n)};
  for (DWORD n = 1; n <= 4; n++)
    t[75 + n] = Button{PHONEBUTTONMODE_DISPLAY, 0, (s.softkey_spaced ? "Soft Key " : "SoftKeys ") + std::to_string(n)};
  t[80] = Button{PHONEBUTTONMODE_FEATURE, 0, s.japanese ? "大型" : "Big"};
  if (s.one_touch)
    for (DWORD n = 1; n <= 12; n++) t[80 + n] = Button{PHONEBUTTONMODE_FEATURE, 0, "One Touch Keys " + std::to_string(n)};
  for (size_t k = 0; k < s.nfeatures; k++) t[s.features[k].id] = Button{PHONEBUTTONMODE_FEATURE, s.features[k].function, s.features[k].text};
  for (DWORD n = 1; n <= 114; n++) t[100 + n] = Button{PHONEBUTTONMODE_LOCAL, 0, "DSS Key " + std::to_string(n)};
  for (DWORD n = 1; n <= 12; n++) t[214 + n] = Button{PHONEBUTTONMODE_LOCAL, 0, "DSS Control Key " + std::to_string(n)};
  return t;
}

// Builds all tables once, on the first call; C++ makes that initialization thread-safe. They are
// not changed afterwards, so references and text pointers into them stay valid between calls. The
// index is not checked here: callers must rule out negative picks first.
const Table &Tables(int id) {
  static const std::vector<Table> tables = [] {
    std::vector<Table> v;
    for (const auto &s : G_specs) v.push_back(Build(s));
    return v;
  }();
  return tables[id];
}

// Both are below zero, so a caller can test t < 0 for either. Only com_convertGetBtnText tells
// them apart.
enum Pick { PICK_INVALID = -2, PICK_UNKNOWNKIT = -1 };

// Table of an extension: by telephone type, or by button kit.
int PickTable(const VTSP_EXTTBL *ext) {
  if (ext == nullptr) return PICK_INVALID;
  DWORD type = ext->TelType;
  if (type == 1) return TBL_A;
  if (type == 2) return TBL_B;
  if (type == 4) return TBL_C;
  // Kits count only when the low three bits are clear and at least one of bits 3-6 is set: 0x08
  // goes on to the kit number, while 3 or 0x09 is invalid.
  if ((type & 0x07) == 0 && (type & 0x78) != 0) {
    switch (ext->KitNo) {
    case 1: return KIT01;
    case 2: return KIT02;
    case 3: return KIT03;
    case 9: return KIT09;
    case 10: return KIT10;
    case 11: return KIT11;
    default: return PICK_UNKNOWNKIT;
    }
  }
  return PICK_INVALID;
}

// The position is the PBX lamp code, so this one array serves both directions; reordering it
// changes both.
const DWORD G_lamp[8] = {PHONELAMPMODE_OFF,           PHONELAMPMODE_FLASH,   PHONELAMPMODE_WINK,
                         PHONELAMPMODE_FLUTTER,       PHONELAMPMODE_BROKENFLUTTER, PHONELAMPMODE_UNKNOWN,
                         PHONELAMPMODE_DUMMY,         PHONELAMPMODE_STEADY};

} // namespace

// Only the low three bits count, which keeps the index inside the array: code 9 is read as 1 and
// gives PHONELAMPMODE_FLASH.
DWORD com_convertGetLampTAPI(DWORD pbxcode) { return G_lamp[pbxcode & 7]; }

// Looks for an exact match, so PHONELAMPMODE_STEADY gives 7, but several mode bits combined match
// nothing and give VTSP_LAMP_INVALID.
DWORD com_convertGetLampPhone(DWORD lampmode) {
  for (DWORD i = 0; i < 8; i++)
    if (G_lamp[i] == lampmode) return i;
  return VTSP_LAMP_INVALID;
}

DWORD com_convertGetBtnMode(DWORD id, const VTSP_EXTTBL *ext) {
  int t = PickTable(ext);
  if (id > VTSP_BTN_MAXID || t < 0) return PHONEBUTTONMODE_DUMMY;
  return Tables(t)[id].mode;
}

DWORD com_convertGetBtnFunction(DWORD id, const VTSP_EXTTBL *ext) {
  int t = PickTable(ext);
  if (id > VTSP_BTN_MAXID || t < 0) return 0;
  return Tables(t)[id].function;
}

// Null means a bad ID or telephone type, an empty text an unknown kit, and an unassigned button
// gets the default text. The pointer belongs to the static table, so the caller must not free it.
const char *com_convertGetBtnText(DWORD id, const VTSP_EXTTBL *ext) {
  int t = PickTable(ext);
  if (id > VTSP_BTN_MAXID || t == PICK_INVALID) return nullptr;
  if (t == PICK_UNKNOWNKIT) return "";
  return Tables(t)[id].text.c_str();
}

DWORD com_convertGetLampColor(DWORD color) { return color >= 1 && color <= 3 ? color : 0; }

namespace {
// Splits 0-65535 into 16 steps: 4368 gives 0, 4369 gives 1 and 65535 gives exactly 15. The cap
// matters only for larger volumes.
DWORD Band(DWORD volume) {
  DWORD b = volume / 4369;
  return b > 15 ? 15 : b;
}
} // namespace

DWORD com_convertSpeakerVolTAPItoPBX(DWORD volume) { return Band(volume); }

// The upper half maps to 0-7 and the lower half runs backwards from 15 to 8: volume 0 gives 15,
// band 7 gives 8, band 8 gives 0 and 65535 gives 7.
DWORD com_convertHandHeadVolTAPItoPBX(DWORD volume) {
  DWORD b = Band(volume);
  return b >= 8 ? b - 8 : 15 - b;
}

// Reads exactly len characters without stopping at a terminator, so all of them must be readable.
// A character that is no hex digit adds nothing but still takes a place: "1G" gives 16. Beyond
// eight digits the leading ones are shifted out.
DWORD com_convertStringToHex(const char *text, DWORD len) {
  DWORD sum = 0;
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < len; i++) {
    char c = text[i];
    if (c >= '0' && c <= '9') sum += (DWORD)(c - '0');
    else if (c >= 'A' && c <= 'F') sum += (DWORD)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') sum += (DWORD)(c - 'a' + 10);
    // No shift after the last digit: "1A" goes 1, 16, 26.
    if (i + 1 < len) sum <<= 4;
  }
  return sum;
}
