// FormatMessageA: a message from the system's table, a module's table or a
// given string, with its inserts.
#include "win32/format_message.h"
#include "win32/kernel.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The system's texts for the codes the platform returns (English, as
// Windows words them).
const TLV_MESSAGE kSystem[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {18, "There are no more files.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is invalid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1052, "The requested control is not valid for this service.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1061, "The service cannot accept control messages at this time.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1066, "The service has returned a service-specific error code.\r\n"},
    {1067, "The process terminated unexpectedly.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1336, "The access control list (ACL) structure is invalid.\r\n"},
    {1337, "The security ID structure is invalid.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
};

// Scans in table order and returns the first text whose id matches, or null when there is none.
// The result points into the table itself, so it stays valid only as long as the table does.
const char *find(const TLV_MESSAGE *table, DWORD count, DWORD id) {
  for (DWORD i = 0; i < count; ++i)
    if (table[i].id == id) return table[i].text;
  return nullptr;
}

// Expands %1..%99, %%, %n and %0 (end, no line break).
bool expand(const char *text, DWORD flags, va_list *args, std::string *out) {
  // The text goes out exactly as stored here: %1, %n, %% and %0 all stay in it unexpanded, and
  // args may be null.
  if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
    *out = text;
    return true;
  }
  // A va_list can only be read forwards, so arguments already read are kept for inserts that come
  // out of order or repeat. For "%2 %1", the first insert pulls two arguments and uses pulled[1];
  // the second pulls nothing and uses pulled[0].
  std::vector<const char *> pulled; // from a va_list, in order of first use
  for (const char *p = text; *p; ++p) {
    if (*p != '%') {
      out->push_back(*p);
      continue;
    }
    // Steps onto the character after the percent sign. When the text ends there, the break below
    // keeps the loop's own ++p from running past the terminator.
    char c = *++p;
    if (c == '\0') break;
    if (c == '0') return true;
    if (c == 'n') {
      *out += "\r\n";
      continue;
    }
    // Anything else after a percent sign stands for itself, so "%%" gives "%" and "%." gives ".".
    if (c < '1' || c > '9') {
      out->push_back(c);
      continue;
    }
    int n = c - '0';
    // At most two digits belong to the number: "%12" is insert 12, while "%123" is insert 12
    // followed by a literal 3. The first digit is 1 to 9, so n is at least 1 and n - 1 is a valid
    // zero-based index.
    if (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
    // In "%1!s!" p stands on the 1; the search starts after the first "!" and leaves p on the
    // closing one, which the loop then steps over. Without a closing "!" p stays put and the rest
    // is copied as plain text.
    if (p[1] == '!') { // only the string form is known: skip "!s!"
      const char *end = strchr(p + 2, '!');
      if (end) p = end;
    }
    const char *arg = nullptr;
    // An insert without any arguments fails the whole expansion, and FormatMessageA reports
    // ERROR_INVALID_PARAMETER. Texts without inserts never get here, so they work with null
    // Arguments.
    if (!args) return false;
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
      // With this flag args is really the address of an array of pointer-sized values, so it is
      // cast and indexed directly: %3 reads element 2. The array's length is not known here; the
      // caller must supply an element for the highest insert used.
      arg = reinterpret_cast<const char *>(reinterpret_cast<const DWORD_PTR *>(args)[n - 1]);
    } else {
      while (static_cast<int>(pulled.size()) < n) pulled.push_back(va_arg(*args, const char *));
      arg = pulled[n - 1];
    }
    *out += arg ? arg : "(null)";
  }
  return true;
}

} // namespace

// Picks the text first, then expands it into a local string, and only then touches the caller's
// buffer, so a failure leaves the buffer unwritten. Zero is returned on failure, but also for a
// message that expands to nothing.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD /*dwLanguageId*/, LPSTR lpBuffer,
                     DWORD nSize, va_list *Arguments) {
  // Needed in both output modes: it is either the buffer itself or, with
  // FORMAT_MESSAGE_ALLOCATE_BUFFER, the address of the pointer that receives the new block.
  if (!lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char *text = nullptr;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    // A given string takes precedence over both tables, and dwMessageId plays no part. A null
    // lpSource ends in ERROR_MR_MID_NOT_FOUND below.
    text = static_cast<const char *>(lpSource);
  } else {
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && lpSource) {
      // The module offers its messages as exported data, so GetProcAddress yields the address of a
      // table here and not of a function.
      auto table = reinterpret_cast<const TLV_MESSAGETABLE *>(
          GetProcAddress(static_cast<HMODULE>(const_cast<void *>(lpSource)), TLV_MESSAGES_EXPORT));
      if (table) text = find(table->messages, table->count, dwMessageId);
      else if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
      }
    }
    // Reached with text still null when the module has no table, lacks this id or was not asked. A
    // module's own text therefore wins over the system's for the same id.
    if (!text && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM))
      text = find(kSystem, sizeof kSystem / sizeof kSystem[0], dwMessageId);
  }
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::string out;
  if (!expand(text, dwFlags, Arguments, &out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // nSize is a minimum in this mode. "Access is denied.\r\n" has 19 characters, so nSize 0
    // allocates 20 bytes and nSize 64 allocates 64.
    size_t size = out.size() + 1 > nSize ? out.size() + 1 : nSize;
    // LMEM_FIXED makes the returned handle the memory's address, so it can be used as a pointer at
    // once. The block then belongs to the caller, who frees it with LocalFree.
    auto *p = static_cast<char *>(LocalAlloc(LMEM_FIXED, size));
    if (!p) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    memcpy(p, out.c_str(), out.size() + 1);
    *reinterpret_cast<LPSTR *>(lpBuffer) = p;
  } else {
    // The terminator must fit as well: a text of 19 characters needs nSize of at least 20. A text
    // that is too long is refused whole, not cut off.
    if (out.size() + 1 > nSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(lpBuffer, out.c_str(), out.size() + 1);
  }
  // The length leaves out the terminator, in both output modes.
  return static_cast<DWORD>(out.size());
}
