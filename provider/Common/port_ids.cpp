// Conversion between port texts and the PBX's 16-bit port numbers.
#include "vtsp_port.h"


// A letter's position becomes the top four bits of the port number, so the order is fixed: E is 0,
// A is 8.
static const char G_port_letters[] = "ETGVCDSNA";

// "T012" gives 0x1000 | 12 = 0x100C. An unknown letter or null keeps kind 0xF000 and ends as
// 0xFFFF.
int com_k7qxPortNoConvertToHex(const char *port, WORD *hex) {
  DWORD kind = 0xF000;
  if (port != nullptr) {
    for (int k = 0; G_port_letters[k] != '\0'; k++) {
      if (port[0] == G_port_letters[k]) {
        kind = (DWORD)k << 12;
        break;
      }
    }
  }
  DWORD number = 0;
  if (port != nullptr && port[0] != '\0') {
    for (int i = 1; i <= 3 && port[i] >= '0' && port[i] <= '9'; i++) number = number * 10 + (DWORD)(port[i] - '0');
  }
  // 999 becomes 0xFFF except for A: "E999" gives 0x0FFF, "A999" 0x83E7.
  if (number == 999 && !(port != nullptr && port[0] == 'A')) number = 0xFFF;
  DWORD value = kind | number;
  if (value > 0x8FFF) value = 0xFFFF;
  if (hex != nullptr) *hex = (WORD)value;
  return 0;
}

int com_k7qxPortNoConvertToStr(WORD hex, char *port) {
  if (port == nullptr) return 0;
  DWORD number = hex & 0x0FFF;
  // 0xFFF therefore comes back as the blank text, not as 999. The buffer needs five bytes.
  if (hex > 0x8FFF || number >= 1000) {
    memcpy(port, VTSP_PORTID_BLANK, 5);
    return 0;
  }
  port[0] = G_port_letters[hex >> 12];
  port[1] = (char)('0' + number / 100);
  port[2] = (char)('0' + (number / 10) % 10);
  port[3] = (char)('0' + number % 10);
  port[4] = '\0';
  return 0;
}
