// Code-page conversions. UTF-8 is converted here; other code pages (932 for
// Japanese) go through glibc's iconv one character at a time where a
// character cannot be converted, so that each one is replaced on its own as
// Windows does.
#include "win32/text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Converts text between code pages and UTF-16 for the two Win32 conversion calls. Both check their
// arguments, resolve placeholder code pages through GetACP, convert the whole input into a string
// and only then look at the caller's buffer, so a sizing call and the real call do the same work
// and a buffer that is too small gets nothing. The sole shared state is this override: non-zero,
// it wins over the TLV_ACP variable, and zero means none is set.
std::atomic<UINT> g_acp_override{0};

// Read at each use so that a process (or a test) may set it at any time.
UINT env_acp() {
  const char *env = std::getenv("TLV_ACP");
  if (!env || !*env) return CP_UTF8;
  unsigned long v = strtoul(env, nullptr, 10);
  // Text that doesn't start with a number parses as 0 and falls back to UTF-8; "932" gives 932.
  return v ? static_cast<UINT>(v) : static_cast<UINT>(CP_UTF8);
}

UINT real_code_page(UINT cp) {
  // The ANSI, OEM, thread and Mac placeholders all mean the one active page; an explicit number
  // passes through.
  if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_MACCP) return GetACP();
  return cp;
}

// Most pages go by "CP" and the number, so 932 becomes "CP932"; the three above that carry other
// names in iconv.
std::string iconv_name(UINT cp) {
  if (cp == 20127) return "ASCII";
  if (cp == 28591) return "ISO-8859-1";
  if (cp == 20932) return "EUC-JP";
  return "CP" + std::to_string(cp);
}

bool iconv_supports(UINT cp) {
  iconv_t cd = iconv_open("UTF-16LE", iconv_name(cp).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// ------------------------------------------------------------- UTF-8 side

// Decodes one UTF-8 sequence at s[i]; false for a malformed one (i then
// moves past one byte).
bool utf8_decode(const unsigned char *s, size_t n, size_t &i, char32_t &cp) {
  // The caller ensures i < n. E3 81 82 decodes as 3, then 0xC1, then 0x3042, six bits being added
  // per continuation byte.
  unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int len;
  // Smallest value that needs this length; a lower one is an overlong form, such as C0 80 for 0.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut off by the end skips its lead byte alone, so F0 9F 98 at the end fails three
  // times, once per byte.
  if (i + static_cast<size_t>(len) > n) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + static_cast<size_t>(k)];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is read afresh: E3 41 42
      // fails once, then gives "AB".
      ++i;
      return false;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range (F4 90 80 80 is 0x110000) and
  // surrogates, which UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += static_cast<size_t>(len);
  return true;
}

void utf16_append(std::u16string &out, char32_t cp) {
  if (cp >= 0x10000) {
    // Splits the 20 bits left after the subtraction: U+1F600 becomes 0xF600, giving D83D and DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Expects no surrogates; from_utf16 replaces unpaired ones first. U+3042 comes out as E3 81 82.
void utf8_append(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one UTF-16 character; false for an unpaired surrogate.
bool utf16_decode(const char16_t *s, size_t n, size_t &i, char32_t &cp) {
  char16_t c = s[i++];
  if (c < 0xD800 || c > 0xDFFF) {
    cp = c;
    return true;
  }
  // A high surrogate counts only with a low one right behind it. Otherwise i stays just past the
  // first unit, so the next is read on its own.
  if (c <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(s[i]) - 0xDC00);
    ++i;
    return true;
  }
  cp = c;
  return false;
}

// ------------------------------------------------------------ conversions

// Multi-byte text to UTF-16. Returns false on an invalid sequence when
// strict (the caller's MB_ERR_INVALID_CHARS).
bool to_utf16(UINT cp, const char *in, size_t n, bool strict, std::u16string &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(in);
  if (cp == CP_UTF8) {
    size_t i = 0;
    while (i < n) {
      char32_t c;
      if (!utf8_decode(s, n, i, c)) {
        if (strict) return false;
        c = 0xFFFD;
      }
      utf16_append(out, c);
    }
    return true;
  }
  iconv_t cd = iconv_open("UTF-16LE", iconv_name(cp).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t i = 0;
  char buf[512];
  while (i < n) {
    char *src = const_cast<char *>(in + i);
    size_t src_left = n - i;
    char *dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Saved at once, before another call can change errno.
    int err = errno;
    size_t produced = sizeof buf - dst_left;
    // Runs on success and failure alike, as iconv may have converted text before it stopped. Low
    // byte first matches UTF-16LE, and the unsigned casts keep bytes from 0x80 up from
    // sign-extending.
    for (size_t k = 0; k + 1 < produced; k += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(buf[k]) | (static_cast<unsigned char>(buf[k + 1]) << 8));
    // Now the first byte iconv did not consume, where the next round resumes.
    i = n - src_left;
    if (r != static_cast<size_t>(-1)) break;
    // Only the 512-byte buffer was full; the next round goes on with it empty.
    if (err == E2BIG) continue;
    // EILSEQ / EINVAL: one undecodable byte.
    if (strict) {
      iconv_close(cd);
      return false;
    }
    out += u'\uFFFD';
    ++i;
    // Puts the descriptor back in its initial state, so the skipped byte doesn't affect how the
    // following ones are read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return true;
}

// UTF-16 text to multi-byte; characters the code page lacks become def.
bool from_utf16(UINT cp, const char16_t *in, size_t n, bool strict, const std::string &def, bool &used_default,
                std::string &out) {
  if (cp == CP_UTF8) {
    size_t i = 0;
    while (i < n) {
      char32_t c;
      if (!utf16_decode(in, n, i, c)) {
        if (strict) return false;
        // On this path the replacement is U+FFFD; def and used_default are left alone.
        c = 0xFFFD;
      }
      utf8_append(out, c);
    }
    return true;
  }
  iconv_t cd = iconv_open(iconv_name(cp).c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    char32_t c;
    bool ok = utf16_decode(in, n, i, c);
    char src_units[4];
    size_t units = i - start;
    // Writes the units low byte first by hand, so the bytes match UTF-16LE whatever the host's
    // order. Four bytes hold the longest case, a surrogate pair.
    for (size_t k = 0; k < units; ++k) {
      src_units[2 * k] = static_cast<char>(in[start + k] & 0xFF);
      src_units[2 * k + 1] = static_cast<char>(in[start + k] >> 8);
    }
    char buf[16];
    char *src = src_units;
    size_t src_left = units * 2;
    char *dst = buf;
    size_t dst_left = sizeof buf;
    // An unpaired surrogate never reaches iconv and is handled like a character the page lacks.
    size_t r = ok ? iconv(cd, &src, &src_left, &dst, &dst_left) : static_cast<size_t>(-1);
    if (r == static_cast<size_t>(-1)) {
      if (strict) {
        iconv_close(cd);
        return false;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // Added once per character, so a surrogate pair the page lacks yields one default, not two.
      out += def;
      used_default = true;
      continue;
    }
    out.append(buf, sizeof buf - dst_left);
  }
  iconv_close(cd);
  return true;
}

bool code_page_ok(UINT cp) { return cp == CP_UTF8 || iconv_supports(cp); }

} // namespace

UINT GetACP() {
  UINT o = g_acp_override.load();
  return o ? o : env_acp();
}

UINT GetOEMCP() { return GetACP(); }

// Passing 0 removes the override and brings TLV_ACP back into effect.
void plat_SetACP(UINT code_page) { g_acp_override = code_page; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (lpWideCharStr && static_cast<const void *>(lpWideCharStr) == static_cast<const void *>(lpMultiByteStr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = real_code_page(CodePage);
  if (!code_page_ok(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too: "AB" returns 3. An explicit length adds
  // no terminator.
  size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::u16string out;
  if (!to_utf16(cp, lpMultiByteStr, n, (dwFlags & MB_ERR_INVALID_CHARS) != 0, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The count is returned as an int, so a longer result can't be reported.
  if (out.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int need = static_cast<int>(out.size());
  // A zero-sized buffer asks for the needed length in UTF-16 units, not bytes.
  if (cchWideChar == 0) return need;
  if (need > cchWideChar) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpWideCharStr, out.data(), out.size() * sizeof(char16_t));
  return need;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (lpMultiByteStr && static_cast<const void *>(lpWideCharStr) == static_cast<const void *>(lpMultiByteStr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = real_code_page(CodePage);
  // UTF-8 can encode every character, so a default character or a used-default flag is refused
  // with it.
  if (!code_page_ok(cp) || (cp == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(cchWideChar);
  }
  // Only the first byte of the caller's default is used; null or empty means "?".
  std::string def = lpDefaultChar && *lpDefaultChar ? std::string(1, *lpDefaultChar) : std::string("?");
  bool used = false;
  std::string out;
  if (!from_utf16(cp, lpWideCharStr, n, (dwFlags & WC_ERR_INVALID_CHARS) != 0, def, used, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Written before the size checks, so a sizing call or one with too small a buffer reports it as
  // well.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int need = static_cast<int>(out.size());
  if (cbMultiByte == 0) return need;
  if (need > cbMultiByte) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpMultiByteStr, out.data(), out.size());
  return need;
}
