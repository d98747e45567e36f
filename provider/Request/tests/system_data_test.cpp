// The system data asked again while the device tables stand: a count is
// compared with the tables before it is stored.
#include "tables_fixture.h"

#include "vtsp_req.h"

using namespace tbltest;

namespace {

TEST_F(TablesTest, ALargerExtensionCountIsReportedButNotStoredWhileTheTablesStand) {
  pbx::Config c = pbx::small_config();
  Build(c);
  const DWORD ext = G_tsp_bastblp->ext_portnum;
  pbx::Config more = c;
  more.extensions.push_back(c.extensions.back());
  link.config = more;
  DWORD first = 0, second = 0;
  ASSERT_EQ(req_dtspGetSystemDataNumber(0, &first, &second), 0) << TspLog();
  EXPECT_EQ(first, ext + 1);
  EXPECT_EQ(G_tsp_bastblp->ext_portnum, ext);
  EXPECT_NE(TspLog().find("above the tables"), std::string::npos);
  // A rebuild of every count fails rather than fill the tables past their end.
  EXPECT_EQ(req_dtspGetEachSystemData(), -1);
  EXPECT_EQ(G_tsp_bastblp->ext_portnum, ext);

  // A smaller count is taken.
  pbx::Config fewer = c;
  fewer.extensions.pop_back();
  link.config = fewer;
  ASSERT_EQ(req_dtspGetSystemDataNumber(0, &first, &second), 0) << TspLog();
  EXPECT_EQ(G_tsp_bastblp->ext_portnum, ext - 1);
}

TEST_F(TablesTest, AtStartUpTheCountIsStoredAsTheSystemGivesIt) {
  pbx::Config c = pbx::small_config();
  link.config = c;
  DWORD first = 0;
  ASSERT_EQ(req_dtspGetSystemDataNumber(0, &first, nullptr), 0) << TspLog();
  EXPECT_EQ(first, (DWORD)c.extensions.size());
  EXPECT_EQ(G_tsp_bastblp->ext_portnum, (DWORD)c.extensions.size());
}

} // namespace
