// Registry functions as callers see them: Windows' results for sizes, types,
// missing keys and values, access rights, bad handles and the two views.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the registry calls against a store kept under a temporary directory, checking return
// codes, sizes and the data read back. The fixture gives each test a new root and afterwards
// compares the count of open handles. Tests about what is on disk close their keys and call
// forget() before reading, so that nothing is answered from an open connection. Tests about the
// old text files write those files before the first registry call, because that call makes the
// database and carries the text over. Two tests fork a child to act as a second process.
const char kSettings[] = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";

// The root is a new directory for each test, so keys made by one test are not found by the next.
class Registry : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tlv-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    handles_before_ = plat_HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_HandleCount(), handles_before_) << "a key handle was left open";
    // The error_code form does not throw, so a directory that cannot be fully removed does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Makes missing parent keys on the way, so one call can build a whole path. The caller closes
  // the result. A failure is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, and the test then goes on with whatever handle was given.
  HKEY create(const std::string &path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                              &k, &disp),
              ERROR_SUCCESS);
    return k;
  }

  // Closes this process's connection to the store, so that the next call
  // reads the store from disk as a new process would.
  void forget() {
    // Changing the root is followed by a real call, so the other root is actually used before the
    // first is set again. That open is expected to find nothing, and its result is not looked at.
    // The tests close their keys before they come here.
    plat_SetRoot(root_ + "/elsewhere");
    HKEY k;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "none", 0, KEY_READ, &k);
    plat_SetRoot(root_);
  }

  DWORD dword(HKEY k, const char *name) {
    // The start value is an unlikely one, so a query that fails without writing does not pass for
    // a stored 0 or 1.
    DWORD got = 0xdead, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE *>(&got), &size), ERROR_SUCCESS)
        << name;
    return got;
  }

  std::string root_;
  DWORD handles_before_ = 0;
};

TEST_F(Registry, CreateReportsNewThenExistingAndOpenFindsItCaseInsensitively) {
  HKEY k = nullptr;
  DWORD disp = 0;
  std::string path = std::string(kSettings) + "\\Common";
  // None of the path's levels exist yet, and the disposition reports on the last one.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(k);

  // Each part of the path is spelled in another case than when it was created.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VARNOK\\z7adadi\\k7qxtsp\\COMMON", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // The stored spelling stays the one first created.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VARNOK\\z7adadi\\k7qxtsp", 0, KEY_READ, &k), ERROR_SUCCESS);
  char name[16];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Common");
  RegCloseKey(k);
}

TEST_F(Registry, MissingKeysAreErrorsAndOpenNeverCreates) {
  // Starts as a non-null value, so the null check below shows that a failed open clears the
  // output.
  HKEY k = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  // The same open again: had the first one created the key, this one would succeed.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // An empty name between two backslashes is a malformed path, which is a different error from a
  // missing key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Double", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, BadHandlesGiveInvalidHandle) {
  HKEY k = create("SOFTWARE\\Gone");
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  DWORD size = 4, value = 0;
  HKEY out;
  // Three sorts of bad handle: null, one that was valid until it was closed, and a number that was
  // not obtained from any call.
  for (HKEY bad : {static_cast<HKEY>(nullptr), k, reinterpret_cast<HKEY>(0x77777777)}) {
    EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(bad, "x", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(bad, "x", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(bad, "x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValueA(bad, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(bad), ERROR_INVALID_HANDLE);
  }
  // A handle of another kind is no key.
  HANDLE ev = RegisterEventSourceA(nullptr, "Test");
  ASSERT_NE(ev, nullptr);
  // The event source is open and valid, so the refusal must come from a check of the handle's
  // kind. It is then closed by its own function.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(ev)), ERROR_INVALID_HANDLE);
  DeregisterEventSource(ev);
  // Predefined keys are never closed.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The root key still works after the close above, which reported success without ending its use.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &out), ERROR_SUCCESS);
  RegCloseKey(out);
}

TEST_F(Registry, QuerySizesFollowWindows) {
  HKEY k = create("SOFTWARE\\Sizes");
  const char text[] = "C:\\Program Files\\X";
  // The size includes the terminating NUL: 18 characters and the NUL make 19 bytes.
  ASSERT_EQ(RegSetValueExA(k, "instpath", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // No buffer: the size only.
  ASSERT_EQ(RegQueryValueExA(k, "INSTPATH", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof text);
  // Too small: ERROR_MORE_DATA with the size needed.
  char small[5];
  // The size is both input and output: the room available going in, the bytes stored or needed
  // coming out. It has to be set again before each query that passes a buffer.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(k, "instpath", nullptr, &type, reinterpret_cast<BYTE *>(small), &size),
            ERROR_MORE_DATA);
  // The call asks for all 19 bytes, not for the 14 that were lacking.
  EXPECT_EQ(size, sizeof text);
  char buf[64];
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "instpath", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(buf, text);
  // Missing value; data without a size.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "nothing", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, because the call cannot know how much it may write.
  EXPECT_EQ(RegQueryValueExA(k, "instpath", nullptr, &type, reinterpret_cast<BYTE *>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
}

TEST_F(Registry, TextStoredWithoutNulKeepsItsLengthAndNeedsRoomForOne) {
  HKEY k = create("SOFTWARE\\Lang");
  // Each case stores text without its NUL and reads it into a buffer of the given size. The result
  // depends on whether the text plus one more byte fits.
  struct Case {
    const char *text;
    DWORD buffer;
    LONG expected;
  } cases[] = {
      {"Japanese", 9, ERROR_SUCCESS},   // eight characters fit a nine-byte buffer
      {"English", 9, ERROR_SUCCESS},
      {"Japanese1", 9, ERROR_MORE_DATA}, // nine leave no room for the NUL
      {"", 1, ERROR_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // strlen leaves the NUL out, so the stored value really is unterminated.
    DWORD len = static_cast<DWORD>(strlen(c.text));
    ASSERT_EQ(RegSetValueExA(k, "language", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.text), len),
              ERROR_SUCCESS);
    char buf[16];
    // Filled with a letter, so a terminator that was not written shows up in the string
    // comparison.
    memset(buf, 'Z', sizeof buf);
    DWORD size = c.buffer, type = 0;
    EXPECT_EQ(RegQueryValueExA(k, "language", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size), c.expected);
    if (c.expected == ERROR_SUCCESS) {
      // Eight characters report 8, although a ninth byte, the NUL, was written to the buffer.
      EXPECT_EQ(size, len) << "the stored length";
      EXPECT_STREQ(buf, c.text) << "terminated on the way out";
    } else {
      // The size asked for includes the added NUL: nine characters need 10.
      EXPECT_EQ(size, len + 1);
    }
  }
  RegCloseKey(k);
}

TEST_F(Registry, EveryByteAndLengthSurvivesTheStore) {
  HKEY k = create("SOFTWARE\\Bytes");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The data is a std::string built with explicit lengths where it holds NULs, since a plain
  // literal would be cut at the first one. The cases include a REG_DWORD of three bytes and a type
  // number with no name, both of which must be kept as given.
  struct Case {
    const char *name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"binary", REG_BINARY, all},
      {"text with NULs", REG_SZ, std::string("a\0b\"\\\n\r\x7f\xe6\x97\xa5", 10)},
      {"odd dword", REG_DWORD, std::string("\x01\x02\x03", 3)},
      {"dword", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"expand", REG_EXPAND_SZ, std::string("%ROOT%\\x", 8)},
      {"", REG_SZ, "default"},
      {"empty", REG_BINARY, ""},
      {"strange type", 0x1234, "zz"},
      {"[name]=\"with\" specials\t", REG_SZ, "v"},
  };
  // All values are written before any is read, so a name that clashed with another would show as
  // overwritten data.
  for (const auto &c : cases)
    ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, reinterpret_cast<const BYTE *>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  RegCloseKey(k);

  // From here the data has to come from disk, which tests the stored form and not just memory.
  forget();
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bytes", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the longest value, 256 bytes, so no case ends in ERROR_MORE_DATA.
    std::string buf(300, '\0');
    DWORD size = static_cast<DWORD>(buf.size()), type = 0;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // The comparison takes just the reported length, so the rest of the buffer does not count.
    EXPECT_EQ(buf.substr(0, size), c.data);
  }
  RegCloseKey(k);
}

TEST_F(Registry, KeyNamesWithUnusualCharactersSurviveTheStore) {
  // The parts hold a percent sign, a space, brackets, a tab, a control byte and bytes above 127.
  // The backslashes separate keys and are not part of a name.
  const std::string odd = std::string("SOFTWARE\\100% [sure]\\tab\there\\") + "\x01" + "\xe6\x97\xa5";
  HKEY k = create(odd);
  DWORD v = 9;
  RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
  RegCloseKey(k);
  forget();
  // The same bytes must find the key after a reload; a name altered on its way to disk would give
  // ERROR_FILE_NOT_FOUND.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, odd.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD got = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(&got), &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 9u);
  RegCloseKey(k);
}

TEST_F(Registry, ValueNamesAreCaseInsensitiveButKeepTheirFirstSpelling) {
  HKEY k = create("SOFTWARE\\Case");
  DWORD one = 1, two = 2;
  RegSetValueExA(k, "OPMode", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4);
  // Another spelling of the same name: this replaces the data and adds no second value.
  RegSetValueExA(k, "opmode", 0, REG_DWORD, reinterpret_cast<BYTE *>(&two), 4);
  char name[32];
  DWORD len = sizeof name, value = 0, size = 4;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &len, nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "OPMode");
  // On return the length leaves out the NUL, though the room passed in had to include it.
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(value, 2u);
  len = sizeof name;
  // Index 1 is already past the end, which shows that the two writes made one value.
  EXPECT_EQ(RegEnumValueA(k, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueA(k, "OPMODE"), ERROR_SUCCESS);
  // The second delete finds nothing, so the first one removed the value under a third spelling.
  EXPECT_EQ(RegDeleteValueA(k, "OPMODE"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, AccessRightsOfTheHandleAreEnforced) {
  // Created with full rights and closed at once, so the handles below have no rights but those
  // they ask for.
  HKEY w = create("SOFTWARE\\Rights");
  RegCloseKey(w);
  HKEY k;
  DWORD v = 5, size = 4;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  // The rights come from how this handle was opened, not from the key, which accepts the same
  // write through the next handle.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_SUCCESS);
  // Writing does not imply reading: a handle opened for setting values cannot query the value it
  // has just set.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
}

TEST_F(Registry, DeleteKeyRefusesKeysWithSubkeysAndOpenHandlesSeeTheDeletion) {
  // Creating the leaf also creates Tree, which is opened separately below.
  HKEY leaf = create("SOFTWARE\\Tree\\Leaf");
  RegCloseKey(leaf);
  HKEY tree;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_ALL_ACCESS, &tree), ERROR_SUCCESS);
  // Leaf is still there, so Tree cannot be deleted; the error is access denied, although the
  // handle rights are not the cause.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(tree, "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(tree, "LEAF"), ERROR_SUCCESS);
  // With Leaf gone this succeeds, even though a handle to Tree is still open.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_SUCCESS);
  DWORD v = 1;
  // The open handle does not bring the key back: a write through it reports the deletion. The
  // handle itself remains valid and must still be closed.
  EXPECT_EQ(RegSetValueExA(tree, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_KEY_DELETED);
  RegCloseKey(tree);

  HKEY deep = create("SOFTWARE\\Whole\\A\\B");
  RegCloseKey(deep);
  // Unlike RegDeleteKeyA above, this removes a key together with the keys below it.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Whole"), ERROR_SUCCESS);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Whole", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumeratesSubkeysInNameOrderWithWindowsBufferRules) {
  // Created out of order and in mixed case, so the order found below is not just the order of
  // creation.
  for (const char *name : {"b", "C", "a"}) RegCloseKey(create(std::string("SOFTWARE\\Enum\\") + name));
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::string seen;
  char name[8];
  for (DWORD i = 0;; ++i) {
    // Set again on each pass, because the call replaces it with the length of the name it
    // returned.
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    seen += name;
  }
  // The order ignores case; comparing bytes would put the capital first and give "Cab".
  EXPECT_EQ(seen, "abC");
  DWORD len = 1; // no room for the NUL
  // "a" needs two characters of room with its NUL, and a length of 1 is one short.
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subkeys = 0, values = 0;
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(k);
}

TEST_F(Registry, The32BitViewIsTheWow6432NodeTree) {
  DWORD v32 = 32, v64 = 64, got = 0, size = 4;
  HKEY k;
  // The same path is created in both views with different data, so the number read back tells
  // which tree a later open reached.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Views", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, "bits", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v32), 4);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Views", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, "bits", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v64), 4);
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Views", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "bits", nullptr, nullptr, reinterpret_cast<BYTE *>(&got), &size), ERROR_SUCCESS);
  // Opened by its full path with no view flag, this key holds what was written through the 32-bit
  // view.
  EXPECT_EQ(got, 32u);
  RegCloseKey(k);
  // Naming the redirected tree in the 32-bit view does not redirect twice.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Views", 0, KEY_READ | KEY_WOW64_32KEY, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Views", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "bits", nullptr, nullptr, reinterpret_cast<BYTE *>(&got), &size), ERROR_SUCCESS);
  // With no view flag the plain path leads to the 64-bit tree, and the 32-bit write has not
  // touched it.
  EXPECT_EQ(got, 64u);
  RegCloseKey(k);
  // Only HKLM\SOFTWARE is redirected.
  RegCloseKey(create("SYSTEM\\Same"));
  // Created without a view flag and found through the 32-bit view, so both lead to one key here.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Same", 0, KEY_READ | KEY_WOW64_32KEY, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, RootKeysAreSeparateStores) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Only", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // The path exists under the current user alone; the same path in the other root stays missing.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Only", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// A second process (a child here) sets values while this one holds the key
// open: each is seen at once, with no flush and no close on either side.
TEST_F(Registry, AValueSetByAnotherProcessIsSeenAtOnce) {
  // This handle stays open throughout, so the values read later come through a handle older than
  // the child's writes.
  HKEY k = create("SOFTWARE\\Shared");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), ERROR_SUCCESS);
  // Two pipes keep the processes in step: a byte to the child lets it write, and a byte back says
  // the write is done. Without them the parent could read too early.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  // The child leaves through _exit, so it does not go on to run the remaining tests or the
  // fixture's TearDown. The codes 2 to 6 tell which step failed.
  if (pid == 0) {
    HKEY c;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &c) != ERROR_SUCCESS) _exit(2);
    char step = 0;
    for (DWORD v = 2; v <= 4; ++v) {
      // Waits for permission before each write, so the child is never more than one value ahead of
      // the parent.
      if (read(to_child[0], &step, 1) != 1) _exit(3);
      if (RegSetValueExA(c, "n", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4) != ERROR_SUCCESS) _exit(4);
      if (write(to_parent[1], &step, 1) != 1) _exit(5);
    }
    // Still running, the key still open: the parent has read the last value.
    if (read(to_child[0], &step, 1) != 1) _exit(6);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  for (DWORD v = 2; v <= 4; ++v) {
    char step = 'g';
    ASSERT_EQ(write(to_child[1], &step, 1), 1);
    ASSERT_EQ(read(to_parent[0], &step, 1), 1);
    // Read after the child's answer, so the new value must be visible now: 2, then 3, then 4.
    EXPECT_EQ(dword(k, "n"), v);
  }
  // One more byte releases the child, which has kept its key open while the last value was read.
  char step = 'e';
  ASSERT_EQ(write(to_child[1], &step, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  RegCloseKey(k);
}

// A writer killed at any moment leaves a store that opens and holds at least
// every value it had flushed, and never a value half-written.
TEST_F(Registry, AWriterKilledBetweenWritesLeavesAReadableStore) {
  // The key is made and closed before the fork, so the child just has to open it.
  RegCloseKey(create("SOFTWARE\\Crash"));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe end it does not use. Once the parent has closed its write end, a
    // child that dies early makes the parent's read return 0 and not wait for ever.
    close(report[0]);
    HKEY c;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Crash", 0, KEY_ALL_ACCESS, &c) != ERROR_SUCCESS) _exit(2);
    std::string blob(3000, 'x');
    // Has no end of its own: the child writes until it is killed, or leaves with a code if a call
    // fails.
    for (DWORD i = 0;; ++i) {
      std::string name = "v" + std::to_string(i);
      // Changes a byte on most rounds, so the large value is rewritten with new contents.
      blob[i % blob.size()] = static_cast<char>(i);
      if (RegSetValueExA(c, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&i), 4) != ERROR_SUCCESS) _exit(3);
      if (RegSetValueExA(c, "blob", 0, REG_BINARY, reinterpret_cast<const BYTE *>(blob.data()),
                         static_cast<DWORD>(blob.size())) != ERROR_SUCCESS)
        _exit(4);
      // Flushes at 0, 7, 14 and so on, and reports the number after the flush has succeeded. A
      // number the parent has read is therefore already on disk.
      if (i % 7 == 0) {
        if (RegFlushKey(c) != ERROR_SUCCESS) _exit(5);
        if (write(report[1], &i, sizeof i) != sizeof i) _exit(6);
      }
    }
  }
  ASSERT_GT(pid, 0);
  close(report[1]);
  DWORD flushed = 0;
  // Forty reports end with number 273 (39 times 7). The child keeps writing meanwhile, so the kill
  // lands at an arbitrary point.
  for (int n = 0; n < 40; ++n) ASSERT_EQ(read(report[0], &flushed, sizeof flushed), (ssize_t)sizeof flushed);
  kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that the store is not opened while it could still be
  // writing.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(report[0]);

  forget();
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Crash", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // With 273 flushed there are v0 to v273, which is 274 values, and the blob: at least 275. More
  // may have been kept.
  EXPECT_GE(values, flushed + 2); // v0..v<flushed> and blob
  // One of the values is the blob, so the others must be numbered from v0 without a gap, and each
  // must hold its own number.
  for (DWORD i = 0; i + 1 < values; ++i) EXPECT_EQ(dword(k, ("v" + std::to_string(i)).c_str()), i);
  // Longer than the value written, so a stored length other than 3000 would be seen in either
  // direction.
  std::string blob(4000, '\0');
  DWORD size = static_cast<DWORD>(blob.size());
  ASSERT_EQ(RegQueryValueExA(k, "blob", nullptr, nullptr, reinterpret_cast<BYTE *>(blob.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 3000u);
  RegCloseKey(k);
  // And it takes writes again.
  k = create("SOFTWARE\\Crash");
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExA(k, "after", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(k);
}

// The former store, one text file per root key, is carried over when the
// database is first made: lines it cannot read are skipped, not fatal, and
// the old file is kept aside, never read again.
TEST_F(Registry, AnOldTextStoreIsCarriedOverOnce) {
  std::filesystem::create_directories(root_ + "/registry");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the first registry call. It mixes good lines with a text lacking its closing quote, a bad hex
  // digit, an unknown type, plain garbage and a header without its bracket.
  std::ofstream(root_ + "/registry/HKLM.reg", std::ios::binary)
      << "TLVREG1 HKLM\n[SOFTWARE\\Ok]\n\"good\"=REG_DWORD:0x00000003\n\"bad\"=REG_SZ:\"unterminated\n"
         "\"bad2\"=REG_BINARY:hex:0g\n\"bad3\"=NOTYPE:\"x\"\ngarbage\n[SOFTWARE\\Ok\n\"orphan\"=REG_SZ:\"x\"\n"
         "[SOFTWARE\\Ok\\Sub]\n\"text\"=REG_SZ:\"a\\0b\"\n@=REG_BINARY:hex:01,ff\n";
  std::ofstream(root_ + "/registry/HKCU.reg", std::ios::binary)
      << "TLVREG1 HKCU\n[Software\\Mine]\n\"x\"=REG_DWORD:0x00000009\n";
  HKEY k;
  // The first registry call of the test: it makes the database and carries both text files over.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ok", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0, subkeys = 0;
  EXPECT_EQ(dword(k, "good"), 3u);
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Just "good" is left. "orphan" stands under the broken header, so it is dropped and not given
  // to the key before it.
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(subkeys, 1u);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ok\\Sub", 0, KEY_READ, &k), ERROR_SUCCESS);
  char buf[8];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "text", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The old format writes a NUL inside text as an escape; it becomes one byte, giving three in
  // all.
  EXPECT_EQ(std::string(buf, size), std::string("a\0b", 3));
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, size), "\x01\xff");
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(dword(k, "x"), 9u);
  RegCloseKey(k);
  // The carried file is renamed, so its contents remain on disk under the new name.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/registry/HKLM.reg"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/registry/HKLM.reg.carried"));

  // A text file put back later is not carried over a second time.
  std::ofstream(root_ + "/registry/HKLM.reg", std::ios::binary)
      << "TLVREG1 HKLM\n[SOFTWARE\\Ok]\n\"good\"=REG_DWORD:0x00000004\n";
  forget();
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ok", 0, KEY_READ, &k), ERROR_SUCCESS);
  // Still 3 and not the 4 in the new file: once a database exists, the text is not consulted.
  EXPECT_EQ(dword(k, "good"), 3u);
  RegCloseKey(k);
}

// A value the old store names again, under any case and under a later
// header of the same key, replaces the first in its place: a key of many
// values carries each of them once, in the order first written.
TEST_F(Registry, AnOldValueNamedAgainReplacesTheFirstInItsPlace) {
  std::ostringstream text;
  text << "TLVREG1 HKLM\n[SOFTWARE\\Many]\n";
  // The names are decimal and the data hexadecimal, so the stream has to switch back before the
  // next name: v10 gets 0x a.
  for (int i = 0; i < 40; ++i) text << "\"v" << i << "\"=REG_DWORD:0x" << std::hex << i << std::dec << "\n";
  // Three later lines: v7 again under the same header, V39 with another case and type under a
  // respelled header, and a name that is new.
  text << "\"v7\"=REG_DWORD:0x00000100\n[software\\MANY]\n\"V39\"=REG_SZ:\"last\"\n\"extra\"=REG_DWORD:0x00000200\n";
  std::filesystem::create_directories(root_ + "/registry");
  std::ofstream(root_ + "/registry/HKLM.reg", std::ios::binary) << text.str();
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::string> order;
  for (DWORD i = 0;; ++i) {
    char name[32];
    DWORD len = sizeof name;
    if (RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    order.push_back(std::string(name, len));
  }
  // Forty values and "extra"; the two repeated names add nothing.
  ASSERT_EQ(order.size(), 41u);
  // Stops at v38. The place of v39 is covered by the count and by "extra" coming after it, and its
  // spelling is left open.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(order[i], "v" + std::to_string(i));
  EXPECT_EQ(order[40], "extra");
  // The neighbour of the replaced v7 keeps its own number.
  EXPECT_EQ(dword(k, "v6"), 6u);
  EXPECT_EQ(dword(k, "V7"), 0x100u);
  EXPECT_EQ(dword(k, "extra"), 0x200u);
  char buf[8];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "v39", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size), ERROR_SUCCESS);
  // The replacement brings its type along: v39 was first written as a REG_DWORD.
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(buf, size), "last");
  RegCloseKey(k);
}

// A key name longer than any the calls accept cannot have come from the
// registry: its header is a line that cannot be read, skipped with the values
// under it, never a key that is listed but cannot be opened.
TEST_F(Registry, AnOldKeyNameLongerThanTheCallsAcceptIsNotCarriedOver) {
  // One name at the limit of 255 bytes and one a byte beyond it, so the test holds both sides of
  // the boundary.
  const std::string longest(255, 'k'), too_long(256, '\xc5');
  std::filesystem::create_directories(root_ + "/registry");
  std::ofstream(root_ + "/registry/HKLM.reg", std::ios::binary)
      << "TLVREG1 HKLM\n[SOFTWARE\\" << longest << "]\n\"v\"=REG_DWORD:0x00000001\n"
      << "[SOFTWARE\\" << too_long << "\\Sub]\n\"w\"=REG_DWORD:0x00000002\n";
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + longest).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(dword(k, "v"), 1u);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD subkeys = 0;
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The key with the longest name is the one subkey. The over-long one is not listed, nor was it
  // made as a parent for the Sub below it.
  EXPECT_EQ(subkeys, 1u);
  RegCloseKey(k);
}

TEST_F(Registry, AStoreThatCannotBeReadIsNeverWrittenOver) {
  // Makes a good store first, so there is something that could be lost.
  RegCloseKey(create("SOFTWARE\\Keep"));
  forget();
  plat_SetRoot(root_ + "/elsewhere"); // no connection to the store below
  std::string file = root_ + "/registry/registry.db";
  std::filesystem::rename(file, file + ".saved");
  // A directory in the file's place makes opening it fail whatever user runs the test, which
  // removing read permission would not do for root.
  std::filesystem::create_directory(file); // unreadable as a store
  plat_SetRoot(root_);
  HKEY k;
  // The error tells an unreadable store from a missing key, which would be ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_CANTREAD);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_CANTREAD);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove(file);
  // Not a database at all.
  std::ofstream(file, std::ios::binary) << std::string(8192, 'z');
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_CANTREAD);
  // The length is unchanged, so the refused create did not replace the contents with a new
  // database.
  EXPECT_EQ(std::filesystem::file_size(file), 8192u);
  std::filesystem::remove(file);
  std::filesystem::rename(file + ".saved", file);
  // The good file is back and is opened without a call to forget(), so the earlier failures must
  // not have been remembered.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keep", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

// An old text store that cannot be read stops the carry-over: nothing is made
// over it, and it is still there to be mended. The root keys carried before
// the one that could not be read are not kept either: a store carried half
// over would never carry the rest.
TEST_F(Registry, AnOldStoreThatCannotBeReadIsNotStartedOver) {
  // A directory under the text file's name exists but cannot be read as a file, so the carry-over
  // fails on this root key.
  std::filesystem::create_directories(root_ + "/registry/HKLM.reg");
  std::ofstream(root_ + "/registry/HKCU.reg", std::ios::binary)
      << "TLVREG1 HKCU\n[Software\\Mine]\n\"x\"=REG_DWORD:0x00000009\n";
  HKEY k;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_CANTREAD);
  // The readable file still has its old name: it was not set aside as carried when the whole
  // carry-over failed.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/registry/HKCU.reg"));
  // Removed so that Mine, if found at the end, could have come from nowhere but the failed first
  // attempt.
  std::filesystem::remove(root_ + "/registry/HKCU.reg");
  forget();
  std::filesystem::remove(root_ + "/registry/HKLM.reg");
  std::ofstream(root_ + "/registry/HKLM.reg", std::ios::binary)
      << "TLVREG1 HKLM\n[SOFTWARE\\Old]\n\"v\"=REG_DWORD:0x00000005\n";
  // With a readable file in place the carry-over now runs, which shows that the failed attempt
  // left no database to prevent it.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(dword(k, "v"), 5u);
  RegCloseKey(k);
  // Nothing from the current user's file was kept when the first attempt stopped.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ThreadsSharingOneKeyLoseNoWrite) {
  HKEY k = create("SOFTWARE\\Threads");
  // Six threads with 15 values each make 90 in all.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([k, t] {
      for (DWORD i = 0; i < kEach; ++i) {
        // The thread number is part of the name, as in t2_7, so the threads share the key but
        // never write the same value.
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&i), 4);
        // 99 is outside the range 0 to 14, so a failed write or read shows up in the comparison
        // although the return codes are not looked at.
        DWORD got = 99, size = 4;
        RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&got), &size);
        EXPECT_EQ(got, i);
      }
    });
  for (auto &th : threads) th.join();
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Counted after all threads are joined. A write lost to another thread's write would leave fewer
  // than 90.
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kEach));
  RegCloseKey(k);
}

TEST_F(Registry, SetValueRejectsNullDataWithALength) {
  HKEY k = create("SOFTWARE\\Null");
  EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  // Null is accepted with a length of 0 and stores an empty value.
  EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Starts at 99, so the 0 below must have been written by the call. The success code also tells
  // an empty value from a missing one.
  DWORD size = 99;
  EXPECT_EQ(RegQueryValueExA(k, "x", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  RegCloseKey(k);
}

} // namespace
