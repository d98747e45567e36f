// Shared memory regions and the local, global and heap blocks.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Checks shared memory mappings and their views, then the local, global and heap block calls. The
// mapping cases create regions through make(), map one or more views and compare the bytes seen
// through them, or ask for something invalid and compare the last error. Handles and views have
// separate lifetimes, so a case both closes its handles and unmaps its views, and a named region
// is gone only when neither is left. The fixture sets up a private root and compares the handle
// count before and after each case.
class Memory : public ::testing::Test {
protected:
  // Named mappings are seen by every process of a root: each case has its own.
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-memory-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    // A case that stops early at a failed ASSERT skips its CloseHandle calls, so it can report a
    // leak in TearDown as well.
    start_ = plat_HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_HandleCount(), start_) << "a handle was left open";
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  DWORD start_ = 0;
  std::string root_;
};

// INVALID_HANDLE_VALUE asks for a region with no file of the caller's behind it. The high half of
// the size is fixed at 0, so sizes stay below 4 GiB. A failure comes back as null, with the last
// error left for the caller to check.
HANDLE make(DWORD size, const char *name = nullptr, DWORD protect = PAGE_READWRITE) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name);
}

TEST_F(Memory, MappingIsZeroFilledAndViewsShareTheBytes) {
  // Not a multiple of a 4096-byte page: the region ends 124 bytes into its second page, so the
  // first and last byte lie on different pages.
  constexpr DWORD kSize = 4220;
  HANDLE m = make(kSize);
  ASSERT_NE(m, nullptr);
  // A length of 0 maps everything from the offset to the end, so this view covers the same 4220
  // bytes as the next one, which states its length.
  auto *a = static_cast<unsigned char *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto *b = static_cast<unsigned char *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, kSize));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // With two different addresses, the checks below show real sharing and not one pointer read
  // back.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::all_of(a, a + kSize, [](unsigned char c) { return c == 0; }));
  a[0] = 0x5A;
  a[kSize - 1] = 0xA5;
  EXPECT_EQ(b[0], 0x5A);
  EXPECT_EQ(b[kSize - 1], 0xA5);
  // Unmapping one view leaves the other, and closing the handle leaves both.
  EXPECT_TRUE(UnmapViewOfFile(a));
  CloseHandle(m);
  b[1] = 7;
  EXPECT_EQ(b[1], 7);
  EXPECT_TRUE(UnmapViewOfFile(b));
}

TEST_F(Memory, SizeZeroAndUnsupportedRequestsFail) {
  SetLastError(0);
  EXPECT_EQ(make(0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(make(0, "Varnok_Test_Zero"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The refused creation must not leave its name behind.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Varnok_Test_Zero"), nullptr);
  EXPECT_EQ(make(16, nullptr, 0x40 /* executable */), nullptr);
  // Null is not the same as INVALID_HANDLE_VALUE: it is taken as a bad file handle and refused.
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 16, nullptr), nullptr);
}

TEST_F(Memory, NamedMappingCreatedTwiceIsOneRegion) {
  const char *name = "Varnok_Test_Common";
  HANDLE first = make(4096, name);
  ASSERT_NE(first, nullptr);
  // Creating and finding an existing region both return a valid handle, so the last error is the
  // only way to tell them apart and must be reset on a plain success.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE second = make(4096, name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  HANDLE opened = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
  ASSERT_NE(opened, nullptr);
  auto *a = static_cast<char *>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto *c = static_cast<char *>(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  strcpy(c, "shared");
  EXPECT_STREQ(a, "shared");
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(opened);
  // A view keeps the region alive, name included, as on Windows.
  HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  ASSERT_NE(again, nullptr);
  CloseHandle(again);
  // These two views are all that still holds the region, so the name disappears with the second
  // one.
  UnmapViewOfFile(a);
  UnmapViewOfFile(c);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Memory, ViewRequestsOutsideTheMappingFail) {
  // The end at 100000 lies between the 64 KiB grid points 65536 and 131072, which gives one
  // aligned offset inside the mapping and one past it.
  HANDLE m = make(100000);
  HANDLE ro = make(4096, nullptr, PAGE_READONLY);
  struct Case {
    HANDLE h;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  } cases[] = {
      {m, FILE_MAP_ALL_ACCESS, 0, 100001, ERROR_ACCESS_DENIED},   // longer than the mapping
      {m, FILE_MAP_ALL_ACCESS, 131072, 0, ERROR_ACCESS_DENIED},   // starts past its end
      {m, FILE_MAP_ALL_ACCESS, 4096, 0, ERROR_MAPPED_ALIGNMENT}, // not on the 64 KiB grid
      {m, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {ro, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto &c : cases) {
    // Cleared on each pass, so that a code left by the previous row cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(c.h, c.access, 0, c.offset, c.bytes), nullptr) << c.offset << " " << c.bytes;
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A view at an aligned offset sees the bytes at that offset.
  auto *whole = static_cast<char *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // Maps the remaining 34464 bytes (100000 - 65536), so tail[3] is the same byte as whole[65539].
  auto *tail = static_cast<char *>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(tail, nullptr);
  whole[65536 + 3] = 'x';
  EXPECT_EQ(tail[3], 'x');
  void *readable = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(readable, nullptr) << "read-only mapping, read view";
  UnmapViewOfFile(readable);
  UnmapViewOfFile(whole);
  UnmapViewOfFile(tail);
  CloseHandle(m);
  CloseHandle(ro);
}

TEST_F(Memory, BadHandlesAndAddressesFailWithoutHarm) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // No handle, a live handle of another kind, and a number that is not a handle from this test:
  // the error is the same for the three.
  HANDLE bad[] = {nullptr, ev, reinterpret_cast<HANDLE>(0x7777)};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  // A name already held by another kind of object.
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "Varnok_Test_Taken");
  SetLastError(0);
  EXPECT_EQ(make(64, "Varnok_Test_Taken"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Varnok_Test_Taken"), nullptr);
  CloseHandle(named);
  CloseHandle(ev);

  int local = 0;
  HANDLE m = make(4096);
  void *view = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  CloseHandle(m);
  // The second address is valid memory but not the start of a view, so it must be refused and not
  // unmapped.
  const void *addresses[] = {nullptr, &local};
  for (const void *p : addresses) {
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(p));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
  }
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetLastError(0);
  EXPECT_FALSE(UnmapViewOfFile(view)) << "a view is unmapped once";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
}

TEST_F(Memory, LargeRegionIsUsable) {
  constexpr DWORD kSize = 64u << 20;
  HANDLE m = make(kSize);
  ASSERT_NE(m, nullptr);
  auto *p = static_cast<char *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // 64u << 20 is 67108864 bytes. Touching the last one needs the region to be backed over its full
  // length.
  EXPECT_EQ(p[kSize - 1], 0);
  p[kSize - 1] = 1;
  UnmapViewOfFile(p);
  CloseHandle(m);
}

TEST_F(Memory, LocalGlobalAndHeapBlocks) {
  // LPTR means fixed and zeroed, so the result is itself the address and needs no lock.
  auto *zeroed = static_cast<unsigned char *>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(std::all_of(zeroed, zeroed + 64, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(LocalSize(zeroed), 64u);
  // LocalFree returns null on success and hands its argument back on failure, which is what the
  // refusals below compare against.
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // A second free, or a pointer that never came from here, is refused.
  SetLastError(0);
  EXPECT_EQ(LocalFree(zeroed), zeroed);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  int local = 0;
  EXPECT_EQ(LocalFree(&local), &local);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  // GHND means movable and zeroed: the result is a handle, and only GlobalLock turns it into an
  // address.
  HGLOBAL g = GlobalAlloc(GHND, 10);
  ASSERT_NE(g, nullptr);
  auto *gp = static_cast<char *>(GlobalLock(g));
  ASSERT_NE(gp, nullptr);
  EXPECT_EQ(gp[9], 0);
  GlobalUnlock(g);
  EXPECT_EQ(GlobalFree(g), nullptr);

  auto *h = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 32));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h[31], 0);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, h), 32u);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, h));
  EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, h));
  // Freeing null counts as success, unlike the repeated free just above.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x99), 0, 8), nullptr);
}

} // namespace
