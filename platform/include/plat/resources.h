// A module's resources: the dialog templates, strings and icons that a
// Windows module carries in its resource section. Here each module (a
// library or the program) exports one table under the name TLV_RESOURCES,
// and the dialog engine finds it through the module handle. Texts are
// written in UTF-8 and reach the code in the ANSI code page.
//
//   static const TLV_DLGITEM kItems102[] = {
//     {"STATIC", 1007, "Lift the handset.", SS_LEFT | WS_VISIBLE, 10, 10, 160, 20},
//     {"BUTTON", 1018, "Hang &Up", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 60, 50, 50, 14}, ...};
//   static const TLV_DLGTEMPLATE kDialogs[] = {
//     {102, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "Call", "MS Shell Dlg", 8,
//      0, 0, 180, 70, kItems102, 4}, ...};
//   TLV_RESOURCE_TABLE(kDialogs, 1, kStrings, 2, nullptr, 0);
#pragma once

#include "../win32/types.h"

// One control. Positions and sizes are in dialog units. The class is a
// built-in one ("BUTTON", "STATIC", "EDIT", "SysTabControl32",
// "SysListView32", "msctls_progress32") or one the module registered;
// WS_CHILD is implied; as in a compiled template, a control is visible when
// its style has WS_VISIBLE.
typedef struct TLV_DLGITEM {
  const char *cls;
  WORD id;
  const char *text;
  DWORD style;
  short x, y, cx, cy;
} TLV_DLGITEM;

typedef struct TLV_DLGTEMPLATE {
  WORD id;
  DWORD style;
  const char *caption;
  const char *font;  // face name; NULL for the system's dialog font
  WORD point_size;
  short x, y, cx, cy;
  const TLV_DLGITEM *items;
  WORD count;
} TLV_DLGTEMPLATE;

typedef struct TLV_STRINGRES {
  UINT id;
  const char *text;
} TLV_STRINGRES;

// An icon: an ID and the name of the picture a renderer shows for it.
typedef struct TLV_ICONRES {
  WORD id;
  const char *name;
} TLV_ICONRES;

typedef struct TLV_RESOURCEDIR {
  const TLV_DLGTEMPLATE *dialogs;
  DWORD ndialogs;
  const TLV_STRINGRES *strings;
  DWORD nstrings;
  const TLV_ICONRES *icons;
  DWORD nicons;
} TLV_RESOURCEDIR;

#define TLV_RESOURCES_EXPORT "TLV_RESOURCES"

// Defines the module's one exported table.
#define TLV_RESOURCE_TABLE(dialogs, ndialogs, strings, nstrings, icons, nicons)                            \
  extern "C" __attribute__((visibility("default"))) const TLV_RESOURCEDIR TLV_RESOURCES = {dialogs, ndialogs, \
                                                                                         strings, nstrings, \
                                                                                         icons, nicons}

// The module's table, or NULL when it exports none.
const TLV_RESOURCEDIR *plat_ModuleResources(HINSTANCE hInstance);
