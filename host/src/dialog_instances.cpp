// The generic dialog instances of a provider, run as TAPI runs them.
#include "dialog_instances.h"

#include <win32/kernel.h>

namespace host {

// Runs each dialog instance on a worker thread that loads the UI library, starts the dialog on a
// second thread and feeds it queued data until it returns. create() and send() only touch the list
// and queues under mutex_, and cv_ wakes the worker for new data or for the dialog's return. The
// worker then frees the instance and logs one closing event.
LONG TSPIAPI ui_callback_proc(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize);

void DialogInstances::create(HTAPIDIALOGINSTANCE ht, HDRVDIALOGINSTANCE hd, const std::string &ui_library,
                             std::vector<unsigned char> params) {
  std::lock_guard<std::mutex> lock(mutex_);
  Run &r = runs_.emplace_back();
  r.ht = ht;
  r.hd = hd;
  r.ui_library = ui_library;
  r.params = std::move(params);
  // The worker keeps a pointer to its entry, which stays valid because list elements do not move
  // when others are added.
  r.thread = std::thread(&DialogInstances::run, this, &r);
}

void DialogInstances::send(HTAPIDIALOGINSTANCE ht, std::vector<unsigned char> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Run &r : runs_) {
    if (r.ht == ht && !r.ended) {
      r.pending.push_back(std::move(data));
      cv_.notify_all();
      return;
    }
  }
  // An instance that has ended (or never was) takes no more data.
}

void DialogInstances::join_all() {
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Run &r : runs_)
        if (r.thread.joinable()) {
          t = std::move(r.thread);
          break;
        }
      if (!t.joinable()) {
        runs_.clear();
        return;
      }
    }
    // Joined without the lock, because the worker needs mutex_ to finish.
    t.join();
  }
}

void DialogInstances::run(Run *r) {
  Event end;
  end.kind = EventKind::DialogEnd;
  end.htLine = reinterpret_cast<HTAPILINE>(r->ht);
  end.text = r->ui_library;
  // A plain library name is looked up in the system directory.
  HMODULE ui = LoadLibraryA(r->ui_library.c_str());
  auto dialog = ui ? reinterpret_cast<TUISPI_PROVIDERGENERICDIALOG>(
                         reinterpret_cast<void (*)(void)>(GetProcAddress(ui, "TUISPI_providerGenericDialog")))
                   : nullptr;
  auto data = ui ? reinterpret_cast<TUISPI_PROVIDERGENERICDIALOGDATA>(
                       reinterpret_cast<void (*)(void)>(GetProcAddress(ui, "TUISPI_providerGenericDialogData")))
                 : nullptr;
  if (!dialog) {
    end.result = LINEERR_OPERATIONFAILED;
  } else {
    // Both events are manual-reset: returned is tested repeatedly, and an auto-reset event would
    // be cleared by the first wait that saw it.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LONG result = 0;
    std::thread ui_thread([&] {
      result = dialog(ui_callback_proc, r->ht, r->params.data(), static_cast<DWORD>(r->params.size()), ready);
      SetEvent(returned);
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    });
    // Nothing reaches the dialog before it says it is there.
    HANDLE both[2] = {ready, returned};
    // Waiting for either event covers a dialog that returns without ever signalling ready.
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    for (;;) {
      std::vector<unsigned char> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !r->pending.empty() || WaitForSingleObject(returned, 0) == WAIT_OBJECT_0; });
        if (r->pending.empty()) {
          // Set under the same lock as the empty check, so send() cannot queue data that no one
          // would take.
          r->ended = true;
          break;
        }
        next = std::move(r->pending.front());
        r->pending.pop_front();
      }
      if (data) data(r->ht, next.data(), static_cast<DWORD>(next.size()));
    }
    ui_thread.join();
    CloseHandle(ready);
    CloseHandle(returned);
    end.result = result;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r->ended = true;
    r->pending.clear();
  }
  // Only after ui_thread has been joined, as the dialog's code lives in this library.
  if (ui) FreeLibrary(ui);
  // Going through DWORD avoids sign extension; format_event() casts the value back to LONG.
  end.param1 = static_cast<DWORD_PTR>(static_cast<DWORD>(hooks_.free_instance ? hooks_.free_instance(r->hd) : 0));
  if (hooks_.log) hooks_.log(std::move(end));
}

}  // namespace host
