// Windows, classes and per-thread message queues: where messages land and
// run, sending across threads, thread messages, quitting, destruction,
// broadcasts, and bad input.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the window and message calls with real windows, some owned by the test's thread and some
// by worker threads. RecordingProc, the procedure of the test class, puts each message into the
// fixture's Log and then asks g_answer for a reply, so a test can check what arrived, in which
// thread and in what order. SetUp and TearDown set and clear both globals around each test.
// Destroying a window with this procedure leaves a WM_QUIT in its thread's queue, which is why
// many tests end by draining theirs.
struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  DWORD tid;
};

// What the window procedure saw, with a bounded wait for it.
struct Log {
  // Guards seen, which worker threads extend while the test's thread reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  void add(const Seen &s) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s);
    cv.notify_all();
  }
  // The predicate runs with m held, so it must use the vector it is given: calling copy() or
  // count() from it would lock the same mutex twice. After 10 seconds the result is false, so
  // callers assert it.
  bool wait_for(const std::function<bool(const std::vector<Seen> &)> &pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(seen); });
  }
  // Hands out a copy so that a test can loop over it without the lock while other threads go on
  // adding.
  std::vector<Seen> copy() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  size_t count(UINT msg) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (auto &s : seen) n += s.msg == msg;
    return n;
  }
};

// A plain pointer without a lock: it is set before the test makes its first window and cleared
// after the test body has ended and its WindowThread objects have been joined.
Log *g_log = nullptr;
// A non-zero result becomes the procedure's reply; 0 means no answer and lets normal handling go
// on. It has no lock, so change it only while no other thread is handling a message.
std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> g_answer; // optional answers

// Recording comes first, so a message is in the log even when g_answer replaces the reply or sends
// further messages. The code 7 posted on WM_DESTROY ends the pump of a WindowThread, and
// DefWindowProcA turns WM_CLOSE into the destruction that leads there.
LRESULT CALLBACK RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_log) g_log->add(Seen{h, msg, wp, lp, GetCurrentThreadId()});
  if (g_answer) {
    LRESULT r = g_answer(h, msg, wp, lp);
    if (r != 0) return r;
  }
  if (msg == WM_DESTROY) PostQuitMessage(7);
  return DefWindowProcA(h, msg, wp, lp);
}

const char *kClass = "PlatTestWindowClass";

// A thread that owns one window and pumps its messages until WM_QUIT.
struct WindowThread {
  std::thread thread;
  HWND hwnd = nullptr;
  DWORD tid = 0;
  // Stays -1 until the pump ends, then holds the code of WM_QUIT, or -2 if GetMessageA failed. The
  // worker writes it without the lock, so read it after stop() has joined the thread.
  int quit_code = -1;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;

  // Returns once the worker has tried to make its window, so hwnd and tid can then be read without
  // the lock. The separate ready flag ends the wait even if creation failed and hwnd is null.
  explicit WindowThread(HWND parent = nullptr) {
    thread = std::thread([this, parent] {
      HWND h = CreateWindowExA(0, kClass, "worker", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, parent, nullptr,
                               nullptr, nullptr);
      {
        std::lock_guard<std::mutex> lock(m);
        hwnd = h;
        tid = GetCurrentThreadId();
        ready = true;
      }
      cv.notify_all();
      MSG msg;
      BOOL r;
      // GetMessageA has three outcomes: positive for a message, 0 for WM_QUIT and -1 for an error.
      // Testing for > 0 keeps an error from being taken as a message.
      while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      quit_code = r == 0 ? static_cast<int>(msg.wParam) : -2;
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return ready; });
  }
  ~WindowThread() { stop(); }
  void stop() {
    // Lets stop() be called by a test and again by the destructor: after the first join there is
    // nothing left to do.
    if (!thread.joinable()) return;
    // The window is closed by a message because a thread cannot destroy a window that another
    // thread owns.
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    thread.join();
  }
};

class Messages : public ::testing::Test {
protected:
  void SetUp() override {
    g_log = &log;
    g_answer = nullptr;
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = kClass;
    // Windows accepts a system colour index plus one in place of a brush; the added one keeps
    // index 0 apart from a null brush.
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // Room for two 8-byte values, at offsets 0 and 8; WindowValuesAndTheirBounds relies on this
    // size.
    wc.cbWndExtra = 16;
    ASSERT_NE(0, RegisterClassA(&wc));
    // A baseline instead of an assumed 0: tests and TearDown compare against the count before the
    // test made windows.
    base_windows = plat_WindowCount();
  }
  void TearDown() override {
    MSG m; // what our own windows' destruction left (WM_QUIT)
    // The queue belongs to the thread, not to the fixture, so a WM_QUIT left here would reach the
    // next test that runs in this thread.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(base_windows, plat_WindowCount());
    // Unregistering is refused while a window of the class exists, so this comes after the count
    // and before g_log is cleared.
    EXPECT_TRUE(UnregisterClassA(kClass, nullptr));
    g_answer = nullptr;
    g_log = nullptr;
  }
  // The calling thread becomes the owner, so a worker may use this too. The caller destroys the
  // window, unless its thread ends first and takes the window with it.
  HWND own_window(HWND parent = nullptr) {
    return CreateWindowExA(0, kClass, "own", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, parent, nullptr, nullptr, nullptr);
  }
  Log log;
  DWORD base_windows = 0;
};

bool has(const std::vector<Seen> &v, UINT msg) {
  for (auto &s : v)
    if (s.msg == msg) return true;
  return false;
}

TEST_F(Messages, CreationSendsNcCreateThenCreateWithTheParameters) {
  int cookie = 42;
  void *create_param = nullptr;
  g_answer = [&](HWND, UINT msg, WPARAM, LPARAM lp) -> LRESULT {
    // The CREATESTRUCTA behind lParam is valid just during the message, so the parameter is taken
    // here and not through the pointer in the log afterwards.
    if (msg == WM_CREATE) create_param = reinterpret_cast<CREATESTRUCTA *>(lp)->lpCreateParams;
    return 0;
  };
  HWND h = CreateWindowA(kClass, "title", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, nullptr, &cookie);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(base_windows + 1, plat_WindowCount());
  auto seen = log.copy();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ((UINT)WM_NCCREATE, seen[0].msg);
  EXPECT_EQ((UINT)WM_CREATE, seen[1].msg);
  EXPECT_EQ(&cookie, create_param);
  EXPECT_EQ(GetCurrentThreadId(), seen[1].tid);
  char title[16];
  // The result counts characters without the NUL, so "title" gives 5.
  EXPECT_EQ(5, SendMessageA(h, WM_GETTEXT, sizeof(title), (LPARAM)title));
  EXPECT_STREQ("title", title);
  EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(Messages, PostedMessageRunsInTheWindowsThread) {
  WindowThread w;
  ASSERT_NE(nullptr, w.hwnd);
  ASSERT_NE(GetCurrentThreadId(), w.tid);
  ASSERT_TRUE(PostMessageA(w.hwnd, WM_APP + 1, 11, 22));
  // Posting returns before the worker has handled the message, so looking at the log at once could
  // miss it.
  ASSERT_TRUE(log.wait_for([](auto &v) { return has(v, WM_APP + 1); }));
  for (auto &s : log.copy()) {
    if (s.msg != WM_APP + 1) continue;
    EXPECT_EQ(w.tid, s.tid);
    EXPECT_EQ(w.hwnd, s.hwnd);
    EXPECT_EQ(11u, s.wParam);
    EXPECT_EQ(22, s.lParam);
  }
  DWORD pid = 0;
  EXPECT_EQ(w.tid, GetWindowThreadProcessId(w.hwnd, &pid));
  EXPECT_NE(0u, pid);
  w.stop();
  EXPECT_EQ(7, w.quit_code); // WM_CLOSE -> DestroyWindow -> WM_DESTROY -> PostQuitMessage(7)
  EXPECT_FALSE(IsWindow(w.hwnd));
}

TEST_F(Messages, SendAcrossThreadsBlocksUntilTheOwnerProcessedIt) {
  WindowThread w;
  // Doubling wParam, 21 to 42, shows that the argument reached the other thread and that its
  // result came back.
  g_answer = [](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
    return msg == WM_APP + 2 ? static_cast<LRESULT>(wp * 2) : 0;
  };
  EXPECT_EQ(42, SendMessageA(w.hwnd, WM_APP + 2, 21, 0));
  auto seen = log.copy();
  ASSERT_TRUE(has(seen, WM_APP + 2)); // already processed when the call returned
  for (auto &s : seen)
    if (s.msg == WM_APP + 2) {
      EXPECT_EQ(w.tid, s.tid);
    }
}

// While a thread waits for its own send to be processed, it serves what is
// sent to its windows, so two threads sending to each other finish.
TEST_F(Messages, SendersServeSendsToThemWhileWaiting) {
  HWND mine = own_window();
  ASSERT_NE(nullptr, mine);
  WindowThread w;
  // The sends nest: this thread sends WM_APP + 3 to the worker, which sends WM_APP + 4 back to
  // mine while this thread is still waiting. The inner answer of 100 plus 1 gives the 101 expected
  // below.
  g_answer = [mine](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_APP + 3) return SendMessageA(mine, WM_APP + 4, 0, 0) + 1;
    if (msg == WM_APP + 4) return 100;
    return 0;
  };
  EXPECT_EQ(101, SendMessageA(w.hwnd, WM_APP + 3, 0, 0));
  for (auto &s : log.copy())
    if (s.msg == WM_APP + 4) {
      EXPECT_EQ(GetCurrentThreadId(), s.tid);
    }
  g_answer = nullptr;
  EXPECT_TRUE(DestroyWindow(mine));
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A sender waiting on a thread that ends without retrieving messages is
// released (with 0) instead of hanging.
TEST_F(Messages, SendToAThreadThatEndsWithoutPumpingReturns) {
  std::mutex mu;
  std::condition_variable cv;
  HWND h = nullptr;
  bool go = false;
  // The owner makes its window and then waits on a condition variable, not on its message queue,
  // so the send below can end only through the end of this thread.
  std::thread owner([&] {
    HWND made = own_window();
    std::unique_lock<std::mutex> lock(mu);
    h = made;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return h != nullptr; });
  }
  // A third thread has to let the owner go, because the test's thread is itself blocked in
  // SendMessageA by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the send start waiting
    std::lock_guard<std::mutex> lock(mu);
    go = true;
    cv.notify_all();
  });
  EXPECT_EQ(0, SendMessageA(h, WM_APP + 8, 0, 0));
  releaser.join();
  owner.join();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(has(log.copy(), WM_APP + 8));
}

TEST_F(Messages, ThreadWithoutQueueRefusesThreadMessagesUntilItHasOne) {
  std::mutex mu;
  std::condition_variable cv;
  DWORD tid = 0;
  bool make_queue = false, has_queue = false;
  MSG got{};
  // Both threads advance in turns under mu: the id is published, posts are refused, the queue is
  // made, a post is accepted and the thread ends.
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    tid = GetCurrentThreadId();
    cv.notify_all();
    cv.wait(lock, [&] { return make_queue; });
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE); // the first message call makes the queue
    has_queue = true;
    cv.notify_all();
    // Released before GetMessageA blocks. With the lock still held, the test's thread could not
    // return from its wait for has_queue and would not post the message this call needs.
    lock.unlock();
    GetMessageA(&got, nullptr, 0, 0);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return tid != 0; });
  }
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(tid, WM_APP + 5, 1, 2));
  EXPECT_EQ((DWORD)ERROR_INVALID_THREAD_ID, GetLastError());
  EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0, WM_APP + 5, 1, 2));
  EXPECT_EQ((DWORD)ERROR_INVALID_THREAD_ID, GetLastError());
  {
    std::unique_lock<std::mutex> lock(mu);
    make_queue = true;
    cv.notify_all();
    cv.wait(lock, [&] { return has_queue; });
  }
  EXPECT_TRUE(PostThreadMessageA(tid, WM_APP + 5, 1, 2));
  t.join();
  EXPECT_EQ((UINT)(WM_APP + 5), got.message);
  EXPECT_EQ(nullptr, got.hwnd);
  EXPECT_EQ(1u, got.wParam);
  // The thread has ended: its queue is gone.
  EXPECT_FALSE(PostThreadMessageA(tid, WM_APP + 5, 1, 2));
  EXPECT_EQ((DWORD)ERROR_INVALID_THREAD_ID, GetLastError());
}

TEST_F(Messages, GetMessageReturnsZeroOnQuitAfterPostedMessages) {
  // A null window addresses the calling thread's own queue.
  ASSERT_TRUE(PostMessageA(nullptr, WM_APP + 6, 0, 0));
  // The quit is requested between the two posts, yet both messages come out first: WM_QUIT is
  // handed out once no posted message is left.
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 7, 0, 0));
  MSG m;
  EXPECT_EQ(1, GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ((UINT)(WM_APP + 6), m.message);
  EXPECT_EQ(1, GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ((UINT)(WM_APP + 7), m.message);
  EXPECT_EQ(0, GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ((UINT)WM_QUIT, m.message);
  EXPECT_EQ(3u, m.wParam);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, PeekHonoursRemovalFiltersAndWindows) {
  HWND a = own_window();
  HWND b = own_window();
  ASSERT_TRUE(PostMessageA(a, WM_APP + 1, 1, 0));
  ASSERT_TRUE(PostMessageA(b, WM_USER + 1, 2, 0));
  MSG m;
  // PM_NOREMOVE leaves the message for a queued, so the later peeks with filters still have
  // something to skip and then to take.
  EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(a, m.hwnd);
  EXPECT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE)); // only b's
  EXPECT_EQ((UINT)(WM_USER + 1), m.message);
  // WM_USER to WM_USER + 100 is 0x400 to 0x464, while the message still queued for a is WM_APP +
  // 1, 0x8001.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER, WM_USER + 100, PM_REMOVE)); // range excludes a's
  EXPECT_FALSE(PeekMessageA(&m, (HWND)-1, 0, 0, PM_REMOVE));                   // thread messages only
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_APP, WM_APP + 1, PM_REMOVE));
  EXPECT_EQ(a, m.hwnd);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_TRUE(DestroyWindow(b));
}

TEST_F(Messages, DestroyWindowSendsDestroyAndDropsQueuedMessages) {
  HWND parent = own_window();
  HWND child = own_window(parent);
  // Not a child of parent, so it survives the destruction below and is still there for the
  // WM_CLOSE check at the end.
  HWND message_only = own_window(HWND_MESSAGE);
  ASSERT_NE(nullptr, child);
  ASSERT_NE(nullptr, message_only);
  ASSERT_TRUE(PostMessageA(parent, WM_APP + 9, 0, 0));
  ASSERT_TRUE(PostMessageA(child, WM_APP + 9, 0, 0));
  ASSERT_TRUE(SetTimer(parent, 1, 10, nullptr));
  ASSERT_TRUE(DestroyWindow(parent));
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  std::vector<std::pair<HWND, UINT>> order;
  for (auto &s : log.copy())
    if (s.msg == WM_DESTROY || s.msg == WM_NCDESTROY) order.emplace_back(s.hwnd, s.msg);
  // WM_DESTROY runs from the parent down and WM_NCDESTROY from the child up, so the child is
  // finished before its parent is.
  std::vector<std::pair<HWND, UINT>> expected = {
      {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
  EXPECT_EQ(expected, order);
  MSG m;
  // The quit of our own WM_DESTROY handling is all that is left (timers too are gone).
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ((UINT)WM_QUIT, m.message);
  // Parent and child both called PostQuitMessage, yet one WM_QUIT came out: the quit is a state of
  // the queue, not one more queued message.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // WM_CLOSE through the default procedure destroys.
  EXPECT_EQ(0, SendMessageA(message_only, WM_CLOSE, 0, 0));
  EXPECT_FALSE(IsWindow(message_only));
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, WindowsOfAnEndedThreadAreGone) {
  HWND h = nullptr;
  // The thread destroys nothing itself; after the join the handle is stale, and posting to it has
  // to fail.
  std::thread([&] { h = own_window(); }).join();
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageA(h, WM_APP, 0, 0));
  EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
}

TEST_F(Messages, OnlyTheOwnerThreadDestroysAWindow) {
  WindowThread w;
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(w.hwnd));
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(IsWindow(w.hwnd));
  // Setting a timer on another thread's window is refused in the same way as destroying it.
  EXPECT_EQ(0u, SetTimer(w.hwnd, 1, 100, nullptr));
  EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(Messages, BroadcastReachesTopLevelWindowsInTheirThreads) {
  WindowThread w1, w2;
  HWND mine = own_window(HWND_MESSAGE); // message-only: not reached
  g_answer = [](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
    if (msg == WM_POWERBROADCAST && wp == PBT_APMQUERYSUSPEND) return BROADCAST_QUERY_DENY;
    if (msg == WM_POWERBROADCAST) return TRUE;
    return 0;
  };
  LRESULT answers[4] = {};
  // The result is the number of windows reached, and their replies go into answers, which has room
  // for 4. The first denial does not end the round: the second window is asked too.
  EXPECT_EQ(2, plat_BroadcastSystemMessage(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0, 5000, answers, 4));
  EXPECT_EQ(BROADCAST_QUERY_DENY, answers[0]);
  EXPECT_EQ(BROADCAST_QUERY_DENY, answers[1]);
  EXPECT_EQ(2, plat_BroadcastSystemMessage(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, 5000, answers, 4));
  EXPECT_EQ(TRUE, answers[0]);
  EXPECT_EQ(2, plat_BroadcastSystemMessage(WM_TIMECHANGE, 0, 0, 5000, nullptr, 0));
  std::vector<std::pair<HWND, DWORD>> got;
  for (auto &s : log.copy())
    if (s.msg == WM_TIMECHANGE) got.emplace_back(s.hwnd, s.tid);
  // The vectors are compared in order, so w1, which was made first, has to log the message before
  // w2.
  std::vector<std::pair<HWND, DWORD>> expected = {{w1.hwnd, w1.tid}, {w2.hwnd, w2.tid}};
  EXPECT_EQ(expected, got);
  g_answer = nullptr;
  EXPECT_TRUE(DestroyWindow(mine));
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, ClassesAreCheckedAndCaseInsensitive) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = "platTESTwindowCLASS";
  SetLastError(0);
  EXPECT_EQ(0, RegisterClassA(&wc));
  EXPECT_EQ((DWORD)ERROR_CLASS_ALREADY_EXISTS, GetLastError());
  HWND h = CreateWindowExA(0, "PLATTESTWINDOWCLASS", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(UnregisterClassA(kClass, nullptr));
  EXPECT_EQ((DWORD)ERROR_CLASS_HAS_WINDOWS, GetLastError());
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_EQ(nullptr, CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ((DWORD)ERROR_CANNOT_FIND_WND_CLASS, GetLastError());
  EXPECT_FALSE(UnregisterClassA("NoSuchClass", nullptr));
  EXPECT_EQ((DWORD)ERROR_CLASS_DOES_NOT_EXIST, GetLastError());
  WNDCLASSEXA ex{};
  // One byte short of the structure: the wrong size alone gets the class refused, although the
  // other fields set here are usable.
  ex.cbSize = sizeof(ex) - 1;
  ex.lpfnWndProc = RecordingProc;
  ex.lpszClassName = "Other";
  EXPECT_EQ(0, RegisterClassExA(&ex));
  EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(0, RegisterClassA(nullptr));
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, CreateAnsweredMinusOneFailsAndLeavesNoWindow) {
  // -1 is not zero, so RecordingProc returns it at once, and for WM_CREATE that means the window
  // must not come to exist.
  g_answer = [](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT { return msg == WM_CREATE ? -1 : 0; };
  EXPECT_EQ(nullptr, own_window());
  EXPECT_EQ(base_windows, plat_WindowCount());
  g_answer = nullptr;
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, WindowValuesAndTheirBounds) {
  HWND h = own_window();
  // The call returns the value it replaces, so 0 is the old content of a new slot and not a sign
  // of failure.
  EXPECT_EQ(0, SetWindowLongPtrA(h, GWLP_USERDATA, 1234));
  EXPECT_EQ(1234, GetWindowLongPtrA(h, GWLP_USERDATA));
  // Offset 8 is the last one that fits, as 8 + 8 = 16.
  EXPECT_EQ(0, SetWindowLongPtrA(h, 8, 0x1122334455667788LL)); // the class gives 16 extra bytes
  EXPECT_EQ(0x1122334455667788LL, GetWindowLongPtrA(h, 8));
  EXPECT_EQ((LONG_PTR)RecordingProc, GetWindowLongPtrA(h, GWLP_WNDPROC));
  SetLastError(0);
  EXPECT_EQ(0, GetWindowLongPtrA(h, 9)); // 9 + 8 > 16
  EXPECT_EQ((DWORD)ERROR_INVALID_INDEX, GetLastError());
  EXPECT_EQ(0, SetWindowLongPtrA(h, -100, 1));
  EXPECT_EQ((DWORD)ERROR_INVALID_INDEX, GetLastError());
  // ShowWindow reports whether the window was visible before, not whether the call worked; this
  // one had not been shown.
  EXPECT_FALSE(ShowWindow(h, SW_HIDE));
  EXPECT_TRUE(UpdateWindow(h));
  EXPECT_TRUE(DestroyWindow(h));
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Messages, FullQueueRefusesPosts) {
  // The bound of 20000 ends the loop even if no post is refused. The refusal comes after 10000
  // accepted posts, and that failed call sets the error checked below.
  int posted = 0;
  while (posted < 20000 && PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0)) ++posted;
  EXPECT_EQ(10000, posted);
  EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_QUOTA, GetLastError());
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Bad handles and pointers give Windows' errors and never crash.
TEST_F(Messages, BadInputFailsCleanly) {
  HWND stale = own_window();
  ASSERT_TRUE(DestroyWindow(stale));
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Three kinds of bad handle: a made-up number, one that was real until its window was destroyed,
  // and a negative value like those Windows reserves for special meanings.
  for (HWND bad : {(HWND)0x12345, stale, (HWND)(LONG_PTR)-7}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(bad, WM_APP, 0, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, SendMessageA(bad, WM_APP, 0, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(DestroyWindow(bad));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(IsWindow(bad));
    EXPECT_EQ(0u, SetTimer(bad, 1, 10, nullptr));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(KillTimer(bad, 1));
    EXPECT_EQ(0, GetWindowLongPtrA(bad, GWLP_USERDATA));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    // An error gives -1, which a loop testing only for non-zero would take for a message.
    EXPECT_EQ(-1, GetMessageA(&m, bad, 0, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(PeekMessageA(&m, bad, 0, 0, PM_REMOVE));
    // A MSG can be filled in by hand, so DispatchMessageA has to check the window itself and
    // cannot rely on the message having come from a queue.
    MSG forged{};
    forged.hwnd = bad;
    forged.message = WM_APP;
    EXPECT_EQ(0, DispatchMessageA(&forged));
  }
  EXPECT_EQ(-1, GetMessageA(nullptr, nullptr, 0, 0));
  EXPECT_EQ(0, DispatchMessageA(nullptr));
  EXPECT_FALSE(TranslateMessage(nullptr));
  // A posted WM_TIMER naming a procedure that is no timer's is not called.
  static bool called = false;
  // Without captures the lambda converts to a plain TIMERPROC; that is why called is static and
  // not a local to be captured.
  TIMERPROC rogue = [](HWND, UINT, UINT_PTR, DWORD) { called = true; };
  MSG forged{};
  forged.message = WM_TIMER;
  forged.wParam = 77;
  // In a WM_TIMER message lParam can carry the address of a procedure to call in place of the
  // window's, so it has to match an existing timer first.
  forged.lParam = (LPARAM)rogue;
  EXPECT_EQ(0, DispatchMessageA(&forged));
  EXPECT_FALSE(called);
}

} // namespace
