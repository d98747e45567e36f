// The process's socket table, shared by the winsock*.cpp files and the
// WSAAsyncSelect poller. Internal to the platform library.
//
// A SOCKET is the descriptor number of a socket made through socket() or
// accept(). Each call holds the record for its duration (in_calls), so
// closesocket in another thread never frees the descriptor under a running
// call: it wakes the call, and the last one out closes the descriptor.
#pragma once

#include "win32/winsock.h"
// The implementation calls the C library by these names.
#undef socket
#undef select
#undef gethostbyname
#undef fd_set

#include <memory>
#include <mutex>
#include <vector>

namespace plat::sock {

struct Sock {
  int fd = -1;
  int type = 0; // SOCK_STREAM, SOCK_DGRAM ...
  bool nonblocking = false;
  bool listening = false;
  bool connected = false;      // a stream socket with a peer
  bool connect_issued = false; // a non-blocking connect was started
  int connect_error = 0;       // WSAE* of a failed connect the poller saw
  bool shut_rd = false;
  bool shut_wr = false;
  int in_calls = 0;
  bool closed = false;
  // WSAAsyncSelect (hwnd, msg) or WSAEventSelect (event)
  HWND__ *hwnd = nullptr;
  HANDLE event = nullptr;
  unsigned int msg = 0;
  LONG events = 0;
  bool read_enabled = true;
  bool write_enabled = true;
  bool accept_enabled = true;
  bool connect_wanted = false; // FD_CONNECT still to be reported
  bool close_posted = false;
};

std::mutex &table_mutex();

// The record of a live socket with one call counted, or null with the last
// error set (WSANOTINITIALISED, WSAENOTSOCK). Pair with release().
std::shared_ptr<Sock> acquire(UINT_PTR s);
void release(const std::shared_ptr<Sock> &sk);

struct Use {
  std::shared_ptr<Sock> sk;
  explicit Use(UINT_PTR s) : sk(acquire(s)) {}
  ~Use() {
    if (sk) release(sk);
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
};

// With the table lock held: the live record of a descriptor, or null; a
// new record (counted); taking a record out (uncounted); every record.
std::shared_ptr<Sock> find_locked(int fd);
std::shared_ptr<Sock> add_socket(int fd, int type);
std::shared_ptr<Sock> remove_locked(int fd);
std::vector<std::shared_ptr<Sock>> all_locked();

bool started();
int wsa_from_errno(int e);
// Sets the last error from errno and returns SOCKET_ERROR.
int fail_errno();
int fail(int wsa_error);

// The poller: wakes it after a change of any async state.
void poller_wake();
// Called by closesocket (table lock held) to drop a socket's async state.
void async_cancel_locked(Sock &sk);

} // namespace plat::sock
