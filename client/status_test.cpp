// Status files: unitinfo.txt's progress bar and times, MyVornex.html with
// and without user name and team, and the non-empty file test.
#include "client/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/log.h"
#include "config/settings.h"
#include "testing/driver_fixture.h"
#include "v3/config.h"

using drivertest::ProgressRecord;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

namespace {

class StatusTest : public ::testing::Test {
 protected:
  vnxtest::TempDir dir_;
  vnxtest::ScopedChdir chdir_{dir_.path()};
};

TEST_F(StatusTest, UnitInfoProgressBar) {
  struct Case {
    uint32_t total, done;
    std::string line;
  } cases[] = {
      {0, 5, "Progress: 0%  [__________]\n"},
      {250, 87, "Progress: 34%  [|||_______]\n"},
      {10, 10, "Progress: 100%  [||||||||||]\n"},
      {10, 12, "Progress: 120%  [||||||||||||]\n"},
      {3, 1, "Progress: 33%  [|||_______]\n"},
      // A core's counts are outside input: no overflow, and the bar stops at 20.
      {1, 0xFFFFFFFF, "Progress: 429496729500%  [||||||||||||||||||||]\n"},
      {1, 1000000, "Progress: 100000000%  [||||||||||||||||||||]\n"},
  };
  for (const Case& c : cases) {
    std::string record = ProgressRecord("p7_unit", c.total, c.done);
    WriteUnitInfo(reinterpret_cast<const uint8_t*>(record.data()), nullptr, nullptr);
    EXPECT_EQ(ReadFile("unitinfo.txt"),
              "Current Work Unit\n-----------------\nName: p7_unit\n" + c.line);
  }
}

TEST_F(StatusTest, UnitInfoTimesInUtc) {
  // 2004-02-29 05:06:07 UTC and 2004-03-01 23:00:09 UTC.
  v3Time download = v3TimeFromSeconds(1078031167 - V3_EPOCH_OFFSET);
  v3Time due = v3TimeFromSeconds(1078182009 - V3_EPOCH_OFFSET);
  std::string record = ProgressRecord("p1", 4, 1);
  WriteUnitInfo(reinterpret_cast<const uint8_t*>(record.data()), &download, &due);
  EXPECT_EQ(ReadFile("unitinfo.txt"),
            "Current Work Unit\n-----------------\nName: p1\n"
            "Download time: February 29 05:06:07\nDue time: March 1 23:00:09\n"
            "Progress: 25%  [||________]\n");
  WriteUnitInfo(nullptr, nullptr, nullptr);
  EXPECT_EQ(ReadFile("unitinfo.txt"),
            "Current Work Unit\n-----------------\nName: unknown\nProgress: 0%  [__________]\n");
}

TEST_F(StatusTest, MyPageWithAndWithoutIdentity) {
  v3ConfigFree(&settings.settingsStore);
  WriteMyPage();
  std::string page = ReadFile("MyVornex.html");
  EXPECT_EQ(page.rfind("<html>\n<head><title>My Vornex Page</title></head>\n", 0), 0u);
  EXPECT_NE(page.find("<h1><b>My  Vornex  Home</b></h1>"), std::string::npos);
  EXPECT_NE(page.find("User name: unknown<br>\nTeam number: unknown<br>\n"), std::string::npos);
  EXPECT_NE(page.find("Personal statistics: <a href=\"http://www.vornex.example/cgi-bin/userpage\">"
                      "http://www.vornex.example/cgi-bin/userpage</a><br>\n"),
            std::string::npos);
  const std::string ending = "<br>\n</font>\n</body>\n</html>\n";
  EXPECT_EQ(page.substr(page.size() - ending.size()), ending);

  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "username", "ann"), 0);
  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "team", "42"), 0);
  WriteMyPage();
  page = ReadFile("MyVornex.html");
  EXPECT_NE(page.find("User name: ann<br>\nTeam number: 42<br>\n"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"http://www.vornex.example/cgi-bin/userpage?q=ann\">"
                      "http://www.vornex.example/cgi-bin/userpage?q=ann</a>"),
            std::string::npos);
  EXPECT_NE(page.find("Team statistics: <a href=\"http://www.vornex.example/cgi-bin/teampage?q=42\">"),
            std::string::npos);
  v3ConfigFree(&settings.settingsStore);
}

TEST_F(StatusTest, PlantedLinksAtTheStatusFilesAreReplacedNotFollowed) {
  for (const char* name : {"unitinfo.txt", "MyVornex.html"}) {
    SCOPED_TRACE(name);
    WriteFile("target", "precious");
    ASSERT_EQ(symlink("target", name), 0);
    if (std::string(name) == "unitinfo.txt") {
      WriteUnitInfo(nullptr, nullptr, nullptr);
    } else {
      WriteMyPage();
    }
    EXPECT_EQ(ReadFile("target"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_size, 40);
  }
}

TEST_F(StatusTest, FileIsNonEmpty) {
  WriteFile("empty", "");
  WriteFile("full", "x");
  EXPECT_FALSE(FileIsNonEmpty("empty"));
  EXPECT_FALSE(FileIsNonEmpty("missing"));
  EXPECT_TRUE(FileIsNonEmpty("full"));
}

}  // namespace
