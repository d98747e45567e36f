// TAPI's part in a provider's generic dialogs: for each dialog instance the
// provider creates, the UI library it names is loaded from the system
// directory and its TUISPI_providerGenericDialog runs on a thread of its
// own; the data the provider sends the instance is handed to
// TUISPI_providerGenericDialogData once the dialog has signalled its event,
// and the instance is freed when the dialog returns.
#pragma once

#include <tspi.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/events.h"

namespace host {

class DialogInstances {
 public:
  struct Hooks {
    std::function<void(Event)> log;                              // into the host's record
    std::function<LONG(HDRVDIALOGINSTANCE)> free_instance;       // TSPI_providerFreeDialogInstance
  };
  explicit DialogInstances(Hooks hooks) : hooks_(std::move(hooks)) {}
  ~DialogInstances() { join_all(); }

  // From the provider's thread: starts the instance and returns at once.
  void create(HTAPIDIALOGINSTANCE ht, HDRVDIALOGINSTANCE hd, const std::string &ui_library,
              std::vector<unsigned char> params);
  // From the provider's thread: queues data for the instance's dialog.
  void send(HTAPIDIALOGINSTANCE ht, std::vector<unsigned char> data);
  // Waits until every dialog has returned and its instance is freed.
  void join_all();

 private:
  struct Run {
    HTAPIDIALOGINSTANCE ht = nullptr;
    HDRVDIALOGINSTANCE hd = nullptr;
    std::string ui_library;
    std::vector<unsigned char> params;
    std::deque<std::vector<unsigned char>> pending;
    bool ended = false;
    std::thread thread;
  };
  void run(Run *r);

  Hooks hooks_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Run> runs_;
};

}  // namespace host
