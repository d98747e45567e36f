// Dial-number lookup and the park-state notice.
#include "vtsp_park.h"

#include <cstdio>

// Finds the dial number that belongs to a port name, and tells lines about a change of a park
// slot. For the notice, com_k7qxNotifyParkState has com_ParkSlotAt turn group and number into a
// table index, then calls the event procedure of each extension that qualifies. com_ParkGroups
// decides the table's layout for both: one group in first-party mode, VTSP_PARK_GROUPS otherwise.
// The shared tables are read here without taking a lock.
int com_k7qxSearchDialNumber(const char *port, char *dialnumber) {
  if (port == nullptr || dialnumber == nullptr || G_tsp_bastblp == nullptr) return -1;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  auto search_vext = [&]() {
    if (G_tsp_vexttblp == nullptr) return -1;
    for (DWORD i = 0; i < b->vext_portnum; i++) {
      // The fifth character is compared too, so "E0012" does not match an entry "E001".
      if (memcmp(G_tsp_vexttblp[i].port, port, 4) == 0 && G_tsp_vexttblp[i].port[4] == port[4]) {
        memcpy(dialnumber, G_tsp_vexttblp[i].vext_number, VTSP_DIALNUMBER_SIZE);
        return 0;
      }
    }
    return -1;
  };
  switch (port[0]) {
  case 'E':
    if (G_tsp_exttblp != nullptr) {
      for (DWORD i = 0; i < b->ext_portnum; i++) {
        if (memcmp(G_tsp_exttblp[i].port, port, 4) == 0 && G_tsp_exttblp[i].port[4] == port[4]) {
          memcpy(dialnumber, G_tsp_exttblp[i].ext_number, VTSP_DIALNUMBER_SIZE);
          return 0;
        }
      }
    }
    // Virtual extensions bear "E" numbers above the real extensions.
    return search_vext();
  case 'V':
    return search_vext();
  case 'T': {
    // Cleared first, because the copy loop below adds no ending zero.
    memset(dialnumber, 0, VTSP_DIALNUMBER_SIZE);
    if (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 0) {
      WORD hex = 0;
      com_k7qxPortNoConvertToHex(port, &hex);
      unsigned n = hex & 0x0FFF;
      // The number is counted from 0 here: 5 in the low twelve bits gives "T004". The remainder
      // keeps it to three digits, so 1001 gives "T000", as 0 does.
      snprintf(dialnumber, VTSP_DIALNUMBER_SIZE, "T%03u", n > 0 ? (n - 1) % 1000 : 0);
    } else {
      for (int i = 0; i < 4 && port[i] != '\0'; i++) dialnumber[i] = port[i];
    }
    return 0;
  }
  default:
    return -1;
  }
}

DWORD com_ParkGroups() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return b != nullptr && b->tsp_mode == VTSP_MODE_1STPARTY ? 1 : VTSP_PARK_GROUPS;
}

// Numbers count from 1, so with a single group number 3 is index 2 and the group is not looked at.
// On -1 the index is left unset.
int com_ParkSlotAt(DWORD group, DWORD number, DWORD *at) {
  if (number < 1 || number > VTSP_PARK_SLOTS) return -1;
  if (com_ParkGroups() == 1) {
    *at = number - 1;
    return 0;
  }
  if (group < 1 || group > VTSP_PARK_GROUPS) return -1;
  *at = com_ParkSlotIndex(group, number);
  return 0;
}

int com_k7qxNotifyParkState(DWORD group, DWORD number) {
  if (group < 1 || group > VTSP_PARK_GROUPS || number < 1 || number > VTSP_PARK_SLOTS) return -1;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // Missing tables mean there is nobody to notify, which counts as success; -1 is kept for a bad
  // group or number.
  if (b == nullptr || G_tsp_prktblp == nullptr || G_tsp_exttblp == nullptr) return 0;
  const bool first = com_ParkGroups() == 1;
  DWORD at = 0;
  if (com_ParkSlotAt(group, number, &at) != 0) return -1;
  const VTSP_PRKTBL &slot = G_tsp_prktblp[at];
  // State 2 with substate 1 becomes 0x21.
  DWORD state = ((DWORD)slot.park_state << 4) | slot.park_substate;

  // In first-party mode only the own extension is visited; the loop's second bound guards against
  // an index beyond the table.
  DWORD from = first ? G_tsp_1stMyExtIndex : 0;
  DWORD to = first ? G_tsp_1stMyExtIndex + 1 : b->ext_portnum;
  for (DWORD i = from; i < to && i < b->ext_portnum; i++) {
    const VTSP_EXTTBL &x = G_tsp_exttblp[i];
    if (x.ParkGNo != group) continue;
    // Only lines that asked for device-specific address states get the message.
    if (x.line_state != 3 || x.dwExtVersion < 0x00030000 || !(x.dwAddressStates & LINEADDRESSSTATE_DEVSPECIFIC))
      continue;
    if (x.lpfnEventProc != nullptr)
      x.lpfnEventProc(x.htLine, nullptr, LINE_ADDRESSSTATE, VTSP_PARK_ADDRESS_BASE + number,
                      LINEADDRESSSTATE_DEVSPECIFIC, state);
  }
  return 0;
}
