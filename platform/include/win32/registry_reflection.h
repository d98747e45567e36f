// Registry reflection between the 32-bit and 64-bit views. The store keeps
// the two views apart and copies nothing between them, so these only
// check that the key is open.
#pragma once

#include "types.h"

LONG RegDisableReflectionKey(HKEY hBase);
LONG RegEnableReflectionKey(HKEY hBase);
LONG RegQueryReflectionKey(HKEY hBase, BOOL *bIsReflectionDisabled);
