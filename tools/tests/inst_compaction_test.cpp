// TLV_INST's compaction of TAPI's provider list in the registry, as tables
// of the list before and after: the removed provider's entry goes, the
// entries after it move down, and the count and next ID follow.
#include "inst.h"
#include "plat/platform.h"

#include <dlfcn.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Registry writes and deletions made to fail for the compaction tests
// (these definitions stand before the platform library's and pass every
// other call on to it).
namespace {

// Tests set this name after fill has written the list and clear it as soon as the compaction
// returns. fill writes through the same replaced function and does not look at the result, so a
// name left set would silently drop that value from the next list.
std::string G_failSet;    // the value name whose writing fails
std::string G_failDelete; // the value name whose deletion fails

// Finds the platform library's version of a function replaced here. dladdr gives the symbol's name
// as the linker knows it, so no mangled name has to be spelled out. RTLD_NEXT searches the
// libraries after this one; a lookup that found the replacement again would make it call itself
// without end.
template <typename F> F Next(F self) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(self), &info) == 0 || info.dli_sname == nullptr) return nullptr;
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, info.dli_sname));
}

} // namespace

// Names are compared without regard to case, as the registry does. A matching write returns before
// the real function is reached, so the value keeps what it held. A null name, the key's default
// value, is passed on.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData, DWORD cbData) {
  static auto real = Next(&RegSetValueExA);
  if (lpValueName && strcasecmp(lpValueName, G_failSet.c_str()) == 0) return ERROR_CANTWRITE;
  return real(hKey, lpValueName, Reserved, dwType, lpData, cbData);
}

// Fails before anything is deleted. Writes under the same name still work, so a test can break one
// step of a move alone.
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  static auto real = Next(&RegDeleteValueA);
  if (lpValueName && strcasecmp(lpValueName, G_failDelete.c_str()) == 0) return ERROR_CANTWRITE;
  return real(hKey, lpValueName);
}

namespace {

// One value: "D:<number>" for a DWORD, "S:<text>" for a string (stored
// with its zero), "B:<text>" for a string stored without it.
using Values = std::vector<std::pair<std::string, std::string>>;

// One row of the table. The lists are compared as vectors, so a value's position counts too: a
// moved entry's values come last, file name before ID, because they are created anew at the lower
// index. The result is INST_COMPACTED when the list had to be changed and 0 when it was left
// alone.
struct Case {
  const char *what;
  const char *remove;
  Values before;
  Values after; // every value of the key afterwards, in the order enumerated
  DWORD result;
};

// An entry moves down by the number of removed entries before it, not to the first free index:
// with ours at 3, the entry at 5 goes to 4 and the gap at 1 and 2 stays; with ours at 0 and 2, the
// entry at 3 goes to 1. The corrected count is the number of entries left, without gaps. A next ID
// of 8 with a largest ID of 8 becomes 9. The count 4294967280 is 16 short of what a DWORD wraps
// at, so adding 16 to it would give 0.
const Case kCases[] = {
    {"middle entry removed, the last moves down",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:3"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderID1", "D:7"}, {"ProviderFilename1", "S:TLV_TSP.TSP"},
      {"ProviderID2", "D:8"}, {"ProviderFilename2", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderFilename1", "S:kmddsp.tsp"}, {"ProviderID1", "D:8"}},
     INST_COMPACTED},
    {"the other spelling is found; a moved entry takes the usual one",
     "tlv_tsp.tsp",
     {{"NumProviders", "D:3"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFileName0", "S:TLV_TSP.TSP"},
      {"ProviderID1", "D:4"}, {"ProviderFileName1", "B:unimdm.tsp"},
      {"ProviderID2", "D:8"}, {"ProviderFilename2", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderFilename0", "S:unimdm.tsp"}, {"ProviderID0", "D:4"},
      {"ProviderFilename1", "S:kmddsp.tsp"}, {"ProviderID1", "D:8"}},
     INST_COMPACTED},
    {"gaps before the entry stay, the one it leaves is closed",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:3"}, {"NextProviderID", "D:12"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderID3", "D:7"}, {"ProviderFilename3", "S:TLV_TSP.TSP"},
      {"ProviderID5", "D:11"}, {"ProviderFilename5", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:12"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderFilename4", "S:kmddsp.tsp"}, {"ProviderID4", "D:11"}},
     INST_COMPACTED},
    {"already removed by TAPI: nothing changes",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:1"}, {"NextProviderID", "D:5"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"}},
     {{"NumProviders", "D:1"}, {"NextProviderID", "D:5"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"}},
     0},
    {"a next ID at or below the largest is raised",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:8"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderID1", "D:8"}, {"ProviderFilename1", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
      {"ProviderID1", "D:8"}, {"ProviderFilename1", "S:kmddsp.tsp"}},
     INST_COMPACTED},
    {"a wrong count is set right",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:5"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"}},
     {{"NumProviders", "D:1"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"}},
     INST_COMPACTED},
    {"a count near the top does not wrap the scan bound",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:4294967280"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"}},
     {{"NumProviders", "D:0"}, {"NextProviderID", "D:9"}},
     INST_COMPACTED},
    // An entry whose file name cannot be read is another provider's: it
    // moves down as it is stored, and every provider stays within the count
    // TAPI reads the list by.
    {"an entry without a file name value moves down and counts",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:3"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"},
      {"ProviderID1", "D:4"}, {"ProviderFilename1", std::string("S:") + std::string(300, 'x')},
      {"ProviderID2", "D:8"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderFilename0", std::string("S:") + std::string(300, 'x')}, {"ProviderID0", "D:4"},
      {"ProviderID1", "D:8"}},
     INST_COMPACTED},
    {"an entry whose file name cannot be read moves down before the entries after it",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:3"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"},
      {"ProviderID1", "D:4"}, {"ProviderFilename1", std::string("S:") + std::string(300, 'x')},
      {"ProviderID2", "D:8"}, {"ProviderFilename2", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderFilename0", std::string("S:") + std::string(300, 'x')}, {"ProviderID0", "D:4"},
      {"ProviderFilename1", "S:kmddsp.tsp"}, {"ProviderID1", "D:8"}},
     INST_COMPACTED},
    {"two of ours around an entry whose file name cannot be read",
     "TLV_TSP.TSP",
     {{"NumProviders", "D:4"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"},
      {"ProviderID1", "D:4"}, {"ProviderFilename1", std::string("S:") + std::string(300, 'x')},
      {"ProviderID2", "D:6"}, {"ProviderFilename2", "S:TLV_TSP.TSP"},
      {"ProviderID3", "D:8"}, {"ProviderFilename3", "S:kmddsp.tsp"}},
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderFilename0", std::string("S:") + std::string(300, 'x')}, {"ProviderID0", "D:4"},
      {"ProviderFilename1", "S:kmddsp.tsp"}, {"ProviderID1", "D:8"}},
     INST_COMPACTED},
    {"the older provider file",
     "K7QXTSP.TSP",
     {{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:K7QXTSP.TSP"},
      {"ProviderID1", "D:8"}, {"ProviderFilename1", "S:TLV_TSP.TSP"}},
     {{"NumProviders", "D:1"}, {"NextProviderID", "D:9"},
      {"ProviderFilename0", "S:TLV_TSP.TSP"}, {"ProviderID0", "D:8"}},
     INST_COMPACTED},
    {"without a count nothing is touched",
     "TLV_TSP.TSP",
     {{"NextProviderID", "D:9"}, {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"}},
     {{"NextProviderID", "D:9"}, {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"}},
     0},
};

// Gives each test its own temporary root. A test writes a list with fill, runs
// inst_CompactProviders on it and compares what read finds afterwards.
class Compaction : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tlv-compact-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Replaces the list in one registry view. The Telephony tree is deleted first, since the rows of
  // a test share one root and values left from one row would show up in the next comparison.
  static void fill(REGSAM view, const Values &values) {
    HKEY k = nullptr;
    // RegDeleteTreeA takes no view flag, so the 32-bit view is reached by its Wow6432Node path.
    // The result is not checked: before the first fill there is no tree to delete.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, view & KEY_WOW64_32KEY
                                           ? "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Telephony"
                                           : "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony");
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstProvidersKey, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    for (const auto &[name, v] : values) {
      std::string data = v.substr(2);
      if (v[0] == 'D') {
        DWORD d = static_cast<DWORD>(std::stoul(data));
        RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&d), 4);
      } else {
        // "S:unimdm.tsp" is stored as 11 bytes, its zero included, and "B:unimdm.tsp" as 10. Both
        // are REG_SZ, so the zero is the one difference the compaction can see.
        if (v[0] == 'S') data.push_back('\0');
        RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data.data()),
                       static_cast<DWORD>(data.size()));
      }
    }
    RegCloseKey(k);
  }
  // Gives a view's list in the notation fill takes. A key that cannot be opened gives an empty
  // list, which equals none of the expected ones.
  static Values read(REGSAM view) {
    Values out;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstProvidersKey, 0, KEY_READ | view, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
      char name[64];
      BYTE data[512];
      // Both sizes are set anew on each pass, because RegEnumValueA replaces them with the lengths
      // it found. A value over 512 bytes would end the loop like the end of the list; the longest
      // one used here has 301.
      DWORD cch = sizeof name, size = sizeof data, type = 0;
      if (RegEnumValueA(k, i, name, &cch, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      // For strings the last stored byte decides between S and B, and the zero itself is left out
      // of the text.
      if (type == REG_DWORD) out.push_back({name, "D:" + std::to_string(*reinterpret_cast<DWORD *>(data))});
      else if (size && data[size - 1] == 0) out.push_back({name, "S:" + std::string(reinterpret_cast<char *>(data), size - 1)});
      else out.push_back({name, "B:" + std::string(reinterpret_cast<char *>(data), size)});
    }
    RegCloseKey(k);
    return out;
  }
  std::string root_;
};

TEST_F(Compaction, ListsBeforeAndAfter) {
  for (const Case &c : kCases) {
    fill(0, c.before);
    EXPECT_EQ(inst_CompactProviders(c.remove), c.result) << c.what;
    EXPECT_EQ(read(0), c.after) << c.what;
  }
}

// A move is four steps (the file name written at its new index and deleted
// at the old one, then the same for the ID); when one fails the move stops
// and the entry stays complete where it was.
TEST_F(Compaction, AFailedMoveStepLeavesTheEntryWhereItWas) {
  const Values before{{"NumProviders", "D:3"}, {"NextProviderID", "D:9"},
                      {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
                      {"ProviderID1", "D:7"}, {"ProviderFilename1", "S:TLV_TSP.TSP"},
                      {"ProviderID2", "D:8"}, {"ProviderFilename2", "S:kmddsp.tsp"}};
  // Compared by name and not by position, because undoing a half-done move changes the order: when
  // writing ProviderID1 fails, the file name has already gone from index 2 and has to be written
  // there again. The count still drops to 2, as our entry is gone even though the other stays at
  // index 2.
  const std::map<std::string, std::string> after{{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
                                                 {"ProviderID0", "D:4"}, {"ProviderFilename0", "S:unimdm.tsp"},
                                                 {"ProviderID2", "D:8"}, {"ProviderFilename2", "S:kmddsp.tsp"}};
  // One row for each step of the move from index 2 to index 1. Deleting at index 1 and writing at
  // index 2 still work in every row, so neither the removal of our entry nor the undoing of the
  // move is disturbed.
  const struct {
    const char *set, *del;
  } faults[] = {{"ProviderFilename1", ""}, {"", "ProviderFilename2"}, {"ProviderID1", ""}, {"", "ProviderID2"}};
  for (const auto &f : faults) {
    SCOPED_TRACE(std::string(f.set) + f.del);
    fill(0, before);
    G_failSet = f.set;
    G_failDelete = f.del;
    const DWORD result = inst_CompactProviders("TLV_TSP.TSP");
    G_failSet.clear();
    G_failDelete.clear();
    // Our entry was removed, so the list counts as changed although the move failed.
    EXPECT_EQ(result, INST_COMPACTED);
    const Values now = read(0);
    const std::map<std::string, std::string> stored(now.begin(), now.end());
    EXPECT_EQ(stored, after);
  }
}

// The same for an entry whose file name cannot be read: it stays whole,
// its value as it was stored.
TEST_F(Compaction, AFailedMoveOfAnEntryWhoseNameCannotBeReadLeavesItWhereItWas) {
  // Stored as 301 bytes with its zero. The buffer in read takes it whole, so the comparison shows
  // whether the value came through at full length.
  const std::string unread = std::string("S:") + std::string(300, 'x');
  const Values before{{"NumProviders", "D:2"}, {"NextProviderID", "D:9"},
                      {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"},
                      {"ProviderID1", "D:4"}, {"ProviderFilename1", unread}};
  const std::map<std::string, std::string> after{{"NumProviders", "D:1"}, {"NextProviderID", "D:9"},
                                                 {"ProviderID1", "D:4"}, {"ProviderFilename1", unread}};
  // The same four steps, here from index 1 to index 0, where our entry stood.
  const struct {
    const char *set, *del;
  } faults[] = {{"ProviderFilename0", ""}, {"", "ProviderFilename1"}, {"ProviderID0", ""}, {"", "ProviderID1"}};
  for (const auto &f : faults) {
    SCOPED_TRACE(std::string(f.set) + f.del);
    fill(0, before);
    G_failSet = f.set;
    G_failDelete = f.del;
    inst_CompactProviders("TLV_TSP.TSP");
    G_failSet.clear();
    G_failDelete.clear();
    const Values now = read(0);
    const std::map<std::string, std::string> stored(now.begin(), now.end());
    EXPECT_EQ(stored, after);
  }
}

// At first the 32-bit view has the only list, and the compaction must answer 0 instead of turning
// to it. Then both views hold the same list and just the 64-bit one may lose its provider.
TEST_F(Compaction, OnlyThe64BitViewIsTouched) {
  const Values list{{"NumProviders", "D:1"}, {"NextProviderID", "D:9"},
                    {"ProviderID0", "D:7"}, {"ProviderFilename0", "S:TLV_TSP.TSP"}};
  fill(KEY_WOW64_32KEY, list);
  EXPECT_EQ(inst_CompactProviders("TLV_TSP.TSP"), 0u) << "no 64-bit list";
  fill(0, list);
  EXPECT_EQ(inst_CompactProviders("TLV_TSP.TSP"), INST_COMPACTED);
  EXPECT_EQ(read(KEY_WOW64_32KEY), list);
  // Removing the last provider sets the count to 0 and keeps the next ID; the key and both values
  // remain.
  EXPECT_EQ(read(0), (Values{{"NumProviders", "D:0"}, {"NextProviderID", "D:9"}}));
}

} // namespace
