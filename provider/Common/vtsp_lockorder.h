// The provider's one lock order, and its check.
//
// Every lock a provider thread can hold, first taken first. A thread takes a
// lock only when each lock it holds already stands above it in this list; it
// may give locks back in any order. Kept together with the lock table
// (vtsp_lock.h), whose every take is checked against it in the test builds.
//
//  1 "UIWAITTSP"  named mutex: the start-up / configuration mutex, held by
//                 the enumeration and start, the shutdown, the restart
//                 thread's reconnection and the configuration calls.
//                 Outermost: its holders wait on the PBX and on thread ends.
//                 It is owned by a thread, and TAPI may enumerate on one
//                 thread and start on another, so the driver binding does not
//                 rest on it: every open, close and stop of the binding (both
//                 uses, every thread) and every call of the driver's exports
//                 runs under the binding's own lock (driver_binding.cpp), a
//                 leaf under which nothing else is taken. No close then
//                 unloads the library under a configuration call sharing it.
//  2 "PNPSTOP"    named mutex: the restart thread's hold on the tables while
//                 it rebuilds them; a configuration call takes it without
//                 waiting (a refusal, never a wait), after "UIWAITTSP".
//  3 "PBXSDRV"    the one exchange with the PBX. Ownerless: the request
//                 thread takes it before it sends and the receive thread (or
//                 the shutdown) gives it back when the answer or the time-out
//                 has been handled. Taken only by a thread that holds no lock
//                 of the table: the receive thread must be able to take every
//                 other lock to finish the exchange and give it back. It is
//                 never counted as held by a thread.
//  4 "COMPTBL"    the completion table. Before "LINE": the completion
//                 requests find their line from the table, the "UC" answer
//                 and event and the time-outs reach the line through the
//                 table's entry, and the line's close clears the line's
//                 entries -- all take "COMPTBL" first, then the line.
//  5 "LINE"+port  one line. The event and answer dispatchers take the event's
//                 own line first; a handler may then take ANOTHER line's lock
//                 while it holds its own, one at a time (given back before a
//                 third is taken, never waited for while two are held). A
//                 thread never takes a line it holds already: that wait would
//                 be on itself; the lock table refuses it at once, and a step
//                 that names a line from PBX data works on a line it holds
//                 under the lock it has (com_LineLockHeld). Only the receive
//                 thread holds two lines; every other thread (TAPI's, the
//                 request, restart and timer threads) holds one line at a
//                 time, so two threads never each hold one line and wait for
//                 the other's.
//  6 "PHONE"+port one phone. After the line: the phone events and the
//                 restart's phone walk take the phone alone or under a line.
//  7 "PARK"       the park table. Filled and read under a line by the receive
//                 thread; the park notices copy it out and give it back before
//                 they take lines again.
//  8 "CONFTBL"    the conference table.
//  9 "BASETBL"    the base table's counters; held briefly, never around a
//                 wait for another lock but the logs.
// 10 "TSPSTR", "DLLDBG"  made, never taken.
// 11 "TRCLOG"    the trace log, written from under any other lock.
// 12 "ERRLOG"    the error log, last: any step under any lock may write an
//                 error record, and the trace log may record its own failure.
//
// The log locks are taken with a bounded wait and written without the lock
// when it does not come, so they can never hold a thread for good; they are
// checked all the same, for a take out of order is a fault in the caller.
//
// The check (on in every build but Release): each take of a lock-table lock
// is compared with the locks the calling thread holds. A take out of the
// order above, a third line, or a lock the thread holds already records both
// names and the thread's stack on standard error and ends the process
// (failing the test that ran it), whether or not another thread is there to
// deadlock. In every build, a take of a "LINE" lock that the calling thread
// holds already is refused at once (-1, code 0x0303, an error-log record):
// the caller takes its failure path instead of waiting on itself.
#pragma once

#include "vtsp_defs.h"

#include <cstddef>

// TRUE when this build checks the order at every take.
BOOL com_LockOrderChecked(void);

// What the check does with a fault instead of ending the process (a test of
// the check itself); NULL restores the end. Returns the previous hook.
typedef void (*VTSP_LOCKFAULT_FN)(const char *taking, const char *held);
VTSP_LOCKFAULT_FN com_LockOrderOnFault(VTSP_LOCKFAULT_FN fn);

// The check's record of a take (before the wait) and of its end; the lock
// table calls these for its own locks, the provider around its waits on the
// named mutexes ("UIWAITTSP", "PNPSTOP"). name: the full lock name.
void com_LockOrderTaking(const char *name);
void com_LockOrderTaken(const char *name, BOOL taken);
void com_LockOrderGiven(const char *name);

// The longest wait for a lock going on now: its lock, the waiting thread and
// how long it has waited. FALSE when no thread waits (or the build does not
// check). For the tests' watchdog.
BOOL com_LockWaitLongest(char *name, size_t size, DWORD *tid, DWORD *ms);

// TRUE while some thread waits for the lock name (its full name). For the
// tests that hold a thread until another one waits for a given lock.
BOOL com_LockWaitedFor(const char *name);

// Writes every thread's waits and held locks to standard error.
void com_LockOrderDump(void);
