// Damaged PBX answers (bytes changed, cut or added at random) through every
// later step of the table build: each step ends with 0 or -1, never reads or
// writes outside its tables (the sanitizers watch) and never waits for ever.
#include "tables_fixture.h"

#include <pbx/config_file.h>

#include <random>

using namespace tbltest;

namespace {

pbx::Config Example() {
  std::filesystem::path p =
      std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "pbx" / "configs" / "third-party-calls.conf";
  pbx::Config c;
  std::string error;
  EXPECT_TRUE(pbx::load_config_file(p.string(), c, error)) << error;
  c.parks.push_back(pbx::ParkSlot{});
  // Without the 999 CAP key ports the rounds stay short.
  c.system.destination = 0;
  return c;
}

void Damage(std::mt19937 &rng, pbx::Bytes &a) {
  switch (rng() % 4) {
  case 0: // a byte changed
    if (!a.empty()) a[rng() % a.size()] = (BYTE)rng();
    break;
  case 1: // cut short
    a.resize(rng() % (a.size() + 1));
    break;
  case 2: // bytes added
    for (unsigned n = rng() % 8 + 1; n > 0; n--) a.push_back((BYTE)rng());
    break;
  default: // a count or index set to its largest value
    if (a.size() > 4) a[4 + rng() % (a.size() - 4)] = 0xFF;
    break;
  }
}

} // namespace

TEST_F(TablesTest, DamagedAnswersEndEveryStepCleanly) {
  const pbx::Config model = Example();
  const char letters[] = {'D', 'U', 'S', 'T'};
  std::mt19937 rng(20261214);
  for (int round = 0; round < 120; round++) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Build(model);
    char target = letters[round % 4];
    link.tamper = [&](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
      if (req.empty() || req[0] != (BYTE)target || answers.empty()) return;
      for (unsigned n = rng() % 3 + 1; n > 0; n--) Damage(rng, answers[rng() % answers.size()]);
    };
    int r = req_k7qxMakeKeyTbl();
    if (r == 0) r = req_dtspMakeBridgeDataAll();
    if (r == 0) r = req_k7qxMakeButtonTbl();
    req_dtspInitParkTbl(0);
    if (r == 0) r = req_k7qxtspSetTerminalInfoAll();
    if (r == 0) r = req_k7qxTrgAll();
    if (r == 0) r = req_dtspSetLineDSSKey();
    if (r == 0) r = req_dtspSetPortStatusAll();
    if (r == 0) r = req_dtspSetParkStatusAll();
    if (r == 0) r = req_dtspStcEvtToMem();
    EXPECT_TRUE(r == 0 || r == -1);
  }
}
