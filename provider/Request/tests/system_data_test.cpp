// The system data asked again while the device tables stand: a count is
// compared with the tables before it is stored.
#include "tables_fixture.h"

#include "vtsp_req.h"

using namespace tbltest;

namespace {

// Larger or smaller: the tables keep the count of their build (their walks
// and teardown go by it, and the virtual extensions are numbered after it).
TEST_F(TablesTest, ADifferentExtensionCountIsReportedButNotStoredWhileTheTablesStand) {
  pbx::Config c = pbx::small_config();
  Build(c);
  const DWORD ext = G_tsp_bastblp->ext_portnum;
  pbx::Config more = c, fewer = c;
  more.extensions.push_back(c.extensions.back());
  fewer.extensions.pop_back();
  const struct {
    const pbx::Config *config;
    DWORD count;
    const char *said;
  } cases[] = {{&more, ext + 1, "above the tables"}, {&fewer, ext - 1, "below the tables"}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.said);
    link.config = *k.config;
    DWORD first = 0, second = 0;
    ASSERT_EQ(req_dtspGetSystemDataNumber(0, &first, &second), 0) << TspLog();
    EXPECT_EQ(first, k.count);
    EXPECT_EQ(G_tsp_bastblp->ext_portnum, ext);
    EXPECT_NE(TspLog().find(k.said), std::string::npos);
    // A rebuild of every count fails rather than fill the tables otherwise.
    EXPECT_EQ(req_dtspGetEachSystemData(), -1);
    EXPECT_EQ(G_tsp_bastblp->ext_portnum, ext);
  }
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
