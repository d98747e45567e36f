// Dial numbers of ports and the park-slot notice to the lines of a park group.
#pragma once

#include "vtsp_tables.h"

#define VTSP_DIALNUMBER_SIZE 8
#define VTSP_PARK_ADDRESS_BASE 255 // park number n is address 255 + n

// The dial number of a port: 8 bytes, not always NUL-terminated.
int com_k7qxSearchDialNumber(const char *port, char *dialnumber);

// Tells the open lines of the group the state of one of its slots.
int com_k7qxNotifyParkState(DWORD group, DWORD number);
