// Shared memory (file mappings backed by anonymous memory files, so every
// view of one mapping shows the same bytes at its own address; a named one
// by a file under the root that every process of the root meets in) and
// the local, global and heap blocks.
#include "internal/faults.h"
#include "internal/handles.h"
#include "internal/shared_mappings.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <unordered_map>

using namespace plat;

namespace {

// Views must start on this boundary within their mapping, as on Windows.
constexpr uint64_t kAllocationGranularity = 65536;

// Backs the Windows memory calls with Linux ones, through two tables that each have their own
// mutex. The mapping calls make or find a MappingObj and hand out a handle to it; MapViewOfFile
// turns that handle into an mmap address and records the address with a reference to the mapping,
// so a view outlives the closing of the handle. UnmapViewOfFile and FlushViewOfFile start from an
// address and look it up in the view table. The local, global and heap calls share one table of
// malloc blocks, which tells known pointers from foreign ones and remembers the requested sizes.
struct MappingObj : KObject {
  MappingObj(int f, uint64_t s, bool w) : KObject(ObjKind::Mapping), fd(f), size(s), writable(w) {}
  // A named mapping: its file is shared with the other processes of the root.
  explicit MappingObj(const SharedFile &f)
      : KObject(ObjKind::Mapping), fd(f.fd), size(f.size), writable(f.writable), shared(f) {}
  ~MappingObj() override {
    // For a named mapping, fd is a copy of shared.fd, so exactly one of the two paths may release
    // it. An anonymous mapping leaves shared at its defaults, and the test counts on that fd being
    // negative.
    if (shared.fd >= 0)
      shared_file_release(&shared);
    else
      close(fd);
  }
  int fd;
  uint64_t size;
  bool writable;
  SharedFile shared;
};

struct View {
  // The length asked for, not rounded up to whole pages, so an address in the unused tail of the
  // last page is outside the view.
  size_t length;
  std::shared_ptr<MappingObj> mapping; // keeps the mapping (and its name) while mapped
};

struct ViewTable {
  std::mutex m;
  std::map<uintptr_t, View> views; // by base address
};

ViewTable &views() {
  // Never deleted, so calls made while static objects are being destroyed still find the table.
  static ViewTable *t = new ViewTable;
  return *t;
}

// Finds the view holding an address; views.m must be held.
std::map<uintptr_t, View>::iterator view_at(ViewTable &t, const void *addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  // upper_bound gives the first view that starts after the address, so the one before it is the
  // only candidate. With a view at 0x10000 of length 0x2000, 0x11fff is found and 0x12000 is not.
  auto it = t.views.upper_bound(a);
  if (it == t.views.begin()) return t.views.end();
  --it;
  if (a >= it->first + it->second.length) return t.views.end();
  return it;
}

std::shared_ptr<MappingObj> make_mapping(uint64_t size, bool writable) {
  int fd = memfd_create("tlv-mapping", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A new memory file is empty; this grows it to the full size, with zero bytes. A size too large
  // for off_t turns negative here and fails the call.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<MappingObj>(fd, size, writable);
}

} // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
  if (hFile != INVALID_HANDLE_VALUE) {
    // Mappings of files are not needed by the system.
    SetLastError(hFile ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The protection is in the low byte; the higher bits hold section flags, which are ignored.
  const DWORD page = flProtect & 0xFF;
  if (page != PAGE_READWRITE && page != PAGE_READONLY && page != PAGE_WRITECOPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD injected = 0;
  // Injected failures come after the argument checks, so bad arguments keep their own error, and
  // before any object is made, so nothing needs undoing.
  if (plat::fault_hit(PLAT_CALL_CREATEFILEMAPPING, 0, &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  bool existed = false;
  bool elsewhere = false; // held by another process of the root
  // The maker below overwrites this through its reference capture, so the failure path reports the
  // maker's own reason.
  DWORD error = ERROR_INVALID_PARAMETER;
  auto obj = named_find_or_make(
      lpName,
      [&]() -> std::shared_ptr<KObject> {
        if (!lpName || !*lpName) {
          auto m = make_mapping(size, page != PAGE_READONLY);
          if (!m) error = ERROR_NOT_ENOUGH_MEMORY;
          return m;
        }
        SharedFile f;
        if (!shared_file_open(lpName, true, size, page != PAGE_READONLY, &f, &elsewhere, &error)) return nullptr;
        return std::make_shared<MappingObj>(f);
      },
      &existed);
  if (!obj) {
    SetLastError(error);
    return nullptr;
  }
  existed = existed || elsewhere;
  // The name may already belong to another kind of object, which must not be handed out as a
  // mapping.
  if (existed && obj->kind != ObjKind::Mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = handle_insert(obj);
  // Success is set explicitly as well, because callers tell a new mapping from an existing one
  // only by the last error.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false, elsewhere = false;
  DWORD error = ERROR_FILE_NOT_FOUND;
  auto obj = named_find_or_make(
      lpName,
      [&]() -> std::shared_ptr<KObject> {
        SharedFile f;
        // With false as its second argument and size 0 this asks only for an existing file; the
        // mapping takes its size and writability from what f reports.
        if (!shared_file_open(lpName, false, 0, false, &f, &elsewhere, &error)) return nullptr;
        return std::make_shared<MappingObj>(f);
      },
      &existed);
  if (!obj) {
    SetLastError(error);
    return nullptr;
  }
  if (obj->kind != ObjKind::Mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return handle_insert(obj);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  auto obj = handle_get(hFileMappingObject);
  if (!obj || obj->kind != ObjKind::Mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto mapping = std::static_pointer_cast<MappingObj>(obj);
  DWORD injected = 0;
  if (plat::fault_hit(PLAT_CALL_MAPVIEWOFFILE, 0, &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  const bool want_write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  // The view is private only when copy is asked for alone; copy combined with read or write gives
  // a shared view.
  const bool copy = (dwDesiredAccess & (FILE_MAP_WRITE | FILE_MAP_READ | FILE_MAP_COPY)) == FILE_MAP_COPY;
  if (!(dwDesiredAccess & (FILE_MAP_WRITE | FILE_MAP_READ | FILE_MAP_COPY))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (want_write && !mapping->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // The offset is checked first so that the subtraction cannot wrap below zero.
  if (offset >= mapping->size || dwNumberOfBytesToMap > mapping->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Zero bytes means the rest of the mapping: size 100000 at offset 65536 gives 34464.
  const size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : static_cast<size_t>(mapping->size - offset);
  // A copy view is writable even on a read-only mapping, since MAP_PRIVATE keeps its changes out
  // of the file.
  const int prot = (want_write || copy) ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void *addr = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, mapping->fd, static_cast<off_t>(offset));
  if (addr == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ViewTable &t = views();
  std::lock_guard<std::mutex> lock(t.m);
  t.views[reinterpret_cast<uintptr_t>(addr)] = View{length, std::move(mapping)};
  return addr;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  // Declared before the lock, so it is destroyed after the unlock; dropping the last reference
  // runs the mapping's destructor, which then does not hold up other views.
  std::shared_ptr<MappingObj> mapping; // released outside the lock
  ViewTable &t = views();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = view_at(t, lpBaseAddress);
  if (!lpBaseAddress || it == t.views.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // The whole view goes, even when the address given lies inside it. Unmapping and erasing share
  // one lock: otherwise a new view could get the same address in between and lose its record.
  munmap(reinterpret_cast<void *>(it->first), it->second.length);
  mapping = std::move(it->second.mapping);
  t.views.erase(it);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T) {
  ViewTable &t = views();
  std::lock_guard<std::mutex> lock(t.m);
  if (!lpBaseAddress || view_at(t, lpBaseAddress) == t.views.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  return TRUE; // memory backed only: nothing to write out
}

// ------------------------------------------------ local, global and heap

namespace {

struct BlockTable {
  std::mutex m;
  std::unordered_map<void *, size_t> blocks;
};

BlockTable &blocks() {
  static BlockTable *t = new BlockTable;
  return *t;
}

void *block_alloc(size_t bytes, bool zero) {
  // Zero bytes still allocates one, so the caller gets a real pointer, while the table records
  // size 0.
  void *p = zero ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  BlockTable &t = blocks();
  std::lock_guard<std::mutex> lock(t.m);
  t.blocks[p] = bytes;
  return p;
}

bool block_free(void *p) {
  BlockTable &t = blocks();
  {
    std::lock_guard<std::mutex> lock(t.m);
    // The record goes before the memory does. After free, another thread could be given the same
    // address, and erasing then would remove its record. An unknown or already freed pointer stops
    // here and never reaches free.
    if (!t.blocks.erase(p)) return false;
  }
  free(p);
  return true;
}

bool block_size(const void *p, size_t *size) {
  BlockTable &t = blocks();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.blocks.find(const_cast<void *>(p));
  if (it == t.blocks.end()) return false;
  *size = it->second;
  return true;
}

bool block_known(const void *p) {
  size_t ignored;
  return block_size(p, &ignored);
}

int g_process_heap; // its address is the process heap's handle

} // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) { return block_alloc(uBytes, (uFlags & LMEM_ZEROINIT) != 0); }

HLOCAL LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  if (!block_free(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    // A non-null result means failure: the caller gets its handle back.
    return hMem;
  }
  return nullptr;
}

SIZE_T LocalSize(HLOCAL hMem) {
  size_t size = 0;
  if (!hMem || !block_size(hMem, &size)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A block of size 0 also returns 0, but leaves the last error untouched.
  return size;
}

LPVOID LocalLock(HLOCAL hMem) {
  if (!hMem || !block_known(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A handle is the block's own address, whatever flags it was allocated with, so there is nothing
  // to translate.
  return hMem;
}

BOOL LocalUnlock(HLOCAL hMem) {
  // Windows answers FALSE with NO_ERROR once a block is unlocked; blocks here
  // are never locked, so that is the answer for every known block.
  if (!hMem || !block_known(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(NO_ERROR);
  return FALSE;
}

// The flags pass straight through because the zero-fill bit has the same value in both families.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return LocalAlloc(uFlags, dwBytes); }
HGLOBAL GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
SIZE_T GlobalSize(HGLOBAL hMem) { return LocalSize(hMem); }
LPVOID GlobalLock(HGLOBAL hMem) { return LocalLock(hMem); }
BOOL GlobalUnlock(HGLOBAL hMem) { return LocalUnlock(hMem); }

HANDLE GetProcessHeap() { return &g_process_heap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block_alloc(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Freeing null succeeds without a table lookup.
  if (!lpMem) return TRUE;
  if (!block_free(lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  size_t size = 0;
  if (hHeap != GetProcessHeap() || !lpMem || !block_size(lpMem, &size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Failure is the largest SIZE_T value, since 0 is a valid block size.
    return static_cast<SIZE_T>(-1);
  }
  return size;
}
