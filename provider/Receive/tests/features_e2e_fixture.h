// What the end-to-end tests of the line features share, on the provider's
// end-to-end fixture: four extensions and two trunks, the stand-in's call
// model answering unless a test scripts otherwise, and a short answer time
// that lets a test wait for the request time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pbx/answers.h"
#include "../../Common/tests/e2e_fixture.h"

namespace features_e2e {

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3, T001 = 4;  // device IDs: the extensions, then the trunks
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }
using tsp_e2e::Locked;
using tsp_e2e::TableLocked;

inline pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 2;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";
  c.system.dtmf_min = 1;
  c.system.dtmf_max = 60;
  return c;
}

class FeaturesE2E : public tsp_e2e::ProviderE2E {
 protected:
  HTAPICALL a = nullptr, b = nullptr;  // E001 -> E002 once Connect() ran
  DRV_REQUESTID next_id = 0x7000;

  FeaturesE2E() {
    config = Config();
    call_model = true;
    // Long enough for a loaded machine, short enough to wait for a time-out.
    settings.socktimer = 2;
    settings.text_values["newcallwaittime"] = "20";
  }
  // A request the stand-in answers at once: once it has completed, every
  // frame the stand-in sent before its answer has been handled.
  void Roundtrip() {
    ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineSendUserUserInfo, ++next_id, Hd(a), "x", (DWORD)1)),
              0);
  }
  bool WaitState(DWORD id, DWORD state, std::uint64_t after, HTAPICALL call = nullptr) {
    return ProviderE2E::WaitState(id, state, after, call);
  }

  void Connect() { ProviderE2E::Connect(E001, E002, &a, &b); }
};

}  // namespace features_e2e
