// Status files: unitinfo.txt's progress bar and times, MyVornex.html with
// and without user name and team, the build's project address in the page
// and in the program's -license text, and the non-empty file test.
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

// The build's project address (VNX_PROJECT_URL): every page and text names it.
const std::string kWeb = PROJECT_WEB_BASE;

// Checks the status files by comparing their text with what the writers should produce. The
// fixture gives every test its own temporary directory and makes it current, since the writers use
// relative file names. The page test also works on the global settings store, which outlives a
// single test, so it empties the store before and after use. The remaining tests cover links
// standing in the files' places and the non-empty file check.
class StatusTest : public ::testing::Test {
 protected:
  // Must stay declared before chdir_, whose initializer reads dir_.path(). Members are destroyed
  // in reverse order, so chdir_ also ends while dir_ still exists.
  vnxtest::TempDir dir_;
  vnxtest::ScopedChdir chdir_{dir_.path()};
};

TEST_F(StatusTest, UnitInfoProgressBar) {
  // The cases cover a zero total, rounding down (87 of 250 is 34.8 %, shown as 34), a full bar,
  // and counts above the total.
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
    // The record is kept in a named string because WriteUnitInfo gets a bare pointer into its
    // data.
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
  // The second call writes a shorter file over the first. An exact match shows that nothing of the
  // old text, such as the time lines, is left behind.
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
  EXPECT_NE(page.find("Personal statistics: <a href=\"" + kWeb + "/cgi-bin/userpage\">" + kWeb +
                      "/cgi-bin/userpage</a><br>\n"),
            std::string::npos);
  const std::string ending = "<br>\n</font>\n</body>\n</html>\n";
  EXPECT_EQ(page.substr(page.size() - ending.size()), ending);

  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "username", "ann"), 0);
  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "team", "42"), 0);
  WriteMyPage();
  page = ReadFile("MyVornex.html");
  EXPECT_NE(page.find("User name: ann<br>\nTeam number: 42<br>\n"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + kWeb + "/cgi-bin/userpage?q=ann\">" + kWeb + "/cgi-bin/userpage?q=ann</a>"),
            std::string::npos);
  EXPECT_NE(page.find("Team statistics: <a href=\"" + kWeb + "/cgi-bin/teampage?q=42\">"),
            std::string::npos);
  v3ConfigFree(&settings.settingsStore);
}

// The address is the build's (VNX_PROJECT_URL), not a copy: the licence
// text of the program itself names it too.
TEST_F(StatusTest, TheProgramsLicenseNamesTheBuildsProjectAddress) {
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + std::string(VNX_BINARY_DIR) + "/vnx3' -license", &out), 0) << out;
  EXPECT_NE(out.find("web\nsite, " + kWeb + "/download.html.\n"), std::string::npos) << out;
  EXPECT_EQ(kWeb.back() == '/', false);
}

// Names with markup and URL characters, read back by Python's HTML parser
// as a browser would: the page keeps its shape, the text shows the names as
// typed and the links' query values decode to them.
TEST_F(StatusTest, MyPageShowsHostileNamesAsTextAndInTheLinksQuery) {
  const std::string python = vnxtest::FindProgram("python3");
  if (python.empty()) GTEST_SKIP() << "no python3";
  WriteFile("read_page.py",
            "import html.parser, sys, urllib.parse\n"
            "class P(html.parser.HTMLParser):\n"
            "  def __init__(s):\n"
            "    super().__init__(); s.text=''; s.links=[]; s.tags=[]\n"
            "  def handle_starttag(s, tag, attrs):\n"
            "    s.tags.append(tag)\n"
            "    if tag == 'a': s.links.append(dict(attrs).get('href'))\n"
            "  def handle_data(s, d): s.text += d\n"
            "p = P(); p.feed(open('MyVornex.html', encoding='latin-1').read())\n"
            "print('tags', ' '.join(p.tags))\n"
            "for line in p.text.split('\\n'):\n"
            "  if line.startswith(('User name: ', 'Team number: ')): print(line)\n"
            "for h in p.links:\n"
            "  u = urllib.parse.urlsplit(h)\n"
            "  q = urllib.parse.parse_qs(u.query, keep_blank_values=True).get('q')\n"
            "  if q: print('query', u.path, q[0])\n");
  auto read = [&] {
    std::string out;
    EXPECT_EQ(vnxtest::Shell("'" + python + "' read_page.py", &out), 0);
    return out;
  };
  v3ConfigFree(&settings.settingsStore);
  WriteMyPage();
  const std::string plain = read();
  const std::string tags = plain.substr(0, plain.find('\n'));

  const std::string user = "<b>Ann & \"Bo\"</b>?q=x#y 100%";
  const std::string team = "a&b=c d'<i>";
  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "username", user.c_str()), 0);
  ASSERT_EQ(v3ConfigSet(&settings.settingsStore, "settings", "team", team.c_str()), 0);
  WriteMyPage();
  const std::string out = read();
  // The links' path: the address's own path (if any), then the page's.
  const size_t host = kWeb.find("://") + 3;
  const std::string base = kWeb.find('/', host) == std::string::npos ? "" : kWeb.substr(kWeb.find('/', host));
  EXPECT_EQ(out, tags + "\nUser name: " + user + "\nTeam number: " + team + "\nquery " + base + "/cgi-bin/userpage " +
                     user + "\nquery " + base + "/cgi-bin/teampage " + team + "\n");
  const std::string page = ReadFile("MyVornex.html");
  EXPECT_NE(page.find("User name: &lt;b&gt;Ann &amp; &quot;Bo&quot;&lt;/b&gt;?q=x#y 100%<br>\n"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + kWeb + "/cgi-bin/teampage?q=a%26b%3Dc%20d%27%3Ci%3E\">" + kWeb +
                      "/cgi-bin/teampage?q=a%26b%3Dc%20d%27%3Ci%3E</a>"),
            std::string::npos)
      << page;
  v3ConfigFree(&settings.settingsStore);
}

TEST_F(StatusTest, PlantedLinksAtTheStatusFilesAreReplacedNotFollowed) {
  for (const char* name : {"unitinfo.txt", "MyVornex.html"}) {
    SCOPED_TRACE(name);
    WriteFile("target", "precious");
    // The link is made first, so the writer meets an existing link to a file whose content must
    // survive.
    ASSERT_EQ(symlink("target", name), 0);
    if (std::string(name) == "unitinfo.txt") {
      WriteUnitInfo(nullptr, nullptr, nullptr);
    } else {
      WriteMyPage();
    }
    EXPECT_EQ(ReadFile("target"), "precious");
    // lstat describes the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    struct stat st {};
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Even the shortest unitinfo.txt, written from null arguments, has 77 bytes, while "precious"
    // has 8, so 40 tells new content from old.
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
