// The words of a line row that the entry checks read without a lock: the
// line's state, its out-of-service flag and its device ID. Their writers hold the line's
// lock (or own the tables while they are built); the checks, made on every
// entry before any lock is taken, read them whole through std::atomic_ref,
// and every writer while the threads run stores them the same way. A
// trunk's port state is one too: a release at an extension reads it, and a
// cap key's event sets it, holding another line's lock, while TAPI's close
// of the trunk resets it. The rows keep their layout: the words stay plain
// DWORDs.
#pragma once

#include <atomic>
#include <cstddef>

#include "vtsp_tables.h"

static_assert(std::atomic_ref<DWORD>::is_always_lock_free &&
              std::atomic_ref<DWORD>::required_alignment == alignof(DWORD));
static_assert(offsetof(VTSP_EXTTBL, line_state) % alignof(DWORD) == 0 &&
              offsetof(VTSP_EXTTBL, outofservice_flag) % alignof(DWORD) == 0 &&
              offsetof(VTSP_EXTTBL, dwDeviceID) % alignof(DWORD) == 0);
static_assert(offsetof(VTSP_EXTTBL, ext_state) % alignof(DWORD) == 0 &&
              offsetof(VTSP_TRKTBL, trk_state) % alignof(DWORD) == 0 &&
              offsetof(VTSP_VEXTTBL, vext_state) % alignof(DWORD) == 0);
static_assert(offsetof(VTSP_TRKTBL, line_state) % alignof(DWORD) == 0 &&
              offsetof(VTSP_TRKTBL, outofservice_flag) % alignof(DWORD) == 0 &&
              offsetof(VTSP_TRKTBL, dwDeviceID) % alignof(DWORD) == 0);
static_assert(offsetof(VTSP_VEXTTBL, line_state) % alignof(DWORD) == 0 &&
              offsetof(VTSP_VEXTTBL, outofservice_flag) % alignof(DWORD) == 0 &&
              offsetof(VTSP_VEXTTBL, dwDeviceID) % alignof(DWORD) == 0);

inline DWORD com_RowWordLoad(const DWORD &word) {
  return std::atomic_ref<DWORD>(const_cast<DWORD &>(word)).load();
}

inline void com_RowWordStore(DWORD &word, DWORD value) { std::atomic_ref<DWORD>(word).store(value); }
