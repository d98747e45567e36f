// Dial numbers of ports and the park-slot notice to the lines of a park group.
#pragma once

#include "vtsp_tables.h"

#define VTSP_DIALNUMBER_SIZE 8
#define VTSP_PARK_ADDRESS_BASE 255 // park number n is address 255 + n

// The dial number of a port: 8 bytes, not always NUL-terminated.
int com_k7qxSearchDialNumber(const char *port, char *dialnumber);

// Tells the open lines of the group the state of one of its slots.
int com_k7qxNotifyParkState(DWORD group, DWORD number);

// The park groups the park table holds: in first-party mode only the own
// group, otherwise all 64. The table is made with this count and every
// reader indexes it by com_ParkSlotAt, so a reader can never take the table
// for larger than it was made.
DWORD com_ParkGroups();

// The table index of slot number (1-64) of a park group: the slot alone when
// the table holds one group. -1 for a slot or group outside the table.
int com_ParkSlotAt(DWORD group, DWORD number, DWORD *at);
