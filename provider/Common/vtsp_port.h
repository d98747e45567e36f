// Port identifiers: the provider's text form VTSP_PORTID ("E001") and the
// PBX's 16-bit form VTSP_PORTHEX (kind in the high 4 bits, number below).
#pragma once

#include <windows.h>

// Text form: kind letter, three decimal digits, NUL.
typedef char VTSP_PORTID[5];
// Binary form as carried in PBX frames (little-endian on the wire).
typedef WORD VTSP_PORTHEX;

#define VTSP_PORTHEX_NONE 0xFFFF
#define VTSP_PORTID_BLANK "    "

// Kind numbers of the high 4 bits.
#define VTSP_PORTKIND_E 0x0
#define VTSP_PORTKIND_T 0x1
#define VTSP_PORTKIND_G 0x2
#define VTSP_PORTKIND_V 0x3
#define VTSP_PORTKIND_C 0x4
#define VTSP_PORTKIND_D 0x5
#define VTSP_PORTKIND_S 0x6
#define VTSP_PORTKIND_N 0x7
#define VTSP_PORTKIND_A 0x8

// Text to number. Reads at most four characters and stops at a NUL. Always 0.
int com_k7qxPortNoConvertToHex(const char *port, WORD *hex);
// Number to text (four characters and a NUL; four blanks for no port). Always 0.
int com_k7qxPortNoConvertToStr(WORD hex, char *port);

// Little-endian helpers for frame fields.
inline WORD com_GetLE16(const BYTE *p) { return (WORD)(p[0] | (p[1] << 8)); }
inline DWORD com_GetLE32(const BYTE *p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}
inline void com_PutLE16(BYTE *p, WORD v) {
  p[0] = (BYTE)(v & 0xFF);
  p[1] = (BYTE)(v >> 8);
}
inline void com_PutLE32(BYTE *p, DWORD v) {
  p[0] = (BYTE)(v & 0xFF);
  p[1] = (BYTE)((v >> 8) & 0xFF);
  p[2] = (BYTE)((v >> 16) & 0xFF);
  p[3] = (BYTE)(v >> 24);
}
