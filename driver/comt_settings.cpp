// The settings the driver reads itself from the provider's registry keys.
#include "comt_ctlblk.h"

#include <stdlib.h>

// socktimer: a decimal text of at most three digits; anything else, or a
// value that is not above 0, gives the default.
LONG comt_ReadSockTimer()
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, COMT_REGKEY_COMMON, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return COMT_SOCKTIMER_DEFAULT;
  char text[5] = {0}; // four bytes read, one NUL that is never overwritten
  DWORD size = 4;
  LONG rc = RegQueryValueExA(key, "socktimer", NULL, NULL, (LPBYTE)text, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return COMT_SOCKTIMER_DEFAULT;
  // Four bytes without a terminating NUL: a text of four or more digits.
  if (size == 4 && text[3] != '\0')
    return COMT_SOCKTIMER_DEFAULT;
  long value = strtol(text, NULL, 10);
  return value > 0 ? (LONG)value : COMT_SOCKTIMER_DEFAULT;
}

LONG comt_ReadOpMode()
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, COMT_REGKEY_COMMON, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  LONG rc = RegQueryValueExA(key, "OPMode", NULL, NULL, (LPBYTE)&value, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || size != sizeof(value))
    return 0;
  return (LONG)value;
}

// MyExtNumber into a zero-filled area of 32 bytes, at most 31 characters.
// 0 when a non-empty number was read, -1 otherwise.
int comt_ReadMyExtNumber(char ext[COMT_MYEXT_SIZE])
{
  memset(ext, 0, COMT_MYEXT_SIZE);
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, COMT_REGKEY_1STPARTY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return -1;
  DWORD size = COMT_MYEXT_SIZE;
  LONG rc = RegQueryValueExA(key, "MyExtNumber", NULL, NULL, (LPBYTE)ext, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    memset(ext, 0, COMT_MYEXT_SIZE);
    return -1;
  }
  ext[COMT_MYEXT_SIZE - 1] = '\0'; // a value stored without a NUL stops here
  return ext[0] != '\0' ? 0 : -1;
}
