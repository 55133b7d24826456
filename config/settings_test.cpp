// Tests of loading, repairing and defaulting client.cfg, the user-ID file and
// the local count of completed units, on the real file system with the real
// log output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "client/log.h"
#include "client/startup.h"
#include "config/identity.h"
#include "config/settings.h"
#include "config/unitcount.h"
#include "protocol/assign.h"
#include "testing/protocol_server.h"
#include "testing/support.h"
#include "v3/time.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::WriteFile;

// Sleeps return at once, so the user-ID retries do not wait.
void NoSleepSeconds(uint32_t) {}
// Installed beside NoSleepSeconds in the clock table SetUp builds; all other entries of that table
// stay the system clock's.
void NoSleepMicroseconds(uint32_t) {}

// Wider than 32 bits, so an ID cut short on its way through file, record or log would show.
// kStoredIdText is the same number in upper-case hexadecimal without leading zeros, as the log
// prints it; change the two together.
constexpr uint64_t kStoredId = 0x1234ABCD5678ull;
constexpr const char* kStoredIdText = "1234ABCD5678";

// The eight bytes of v, least significant first, which is the layout of machinedependent.dat. Each
// cast keeps the low 8 bits of the shifted value: kStoredId gives 78 56 CD AB 34 12 00 00.
std::string Le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The permission bits of a file, or 0xFFFFFFFF when stat fails. Masked bits never exceed 0777, so
// a missing file cannot pass for any expected mode.
uint32_t FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 0777;
}

// Runs each test in a temporary directory of its own, because the code under test opens its files
// by relative name. The settings, identity, log and clock are the process's real ones, so SetUp
// puts them in a known state and TearDown must undo it for the next test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first: the log below and every file a test writes are opened relative to this
    // directory.
    cd_ = std::make_unique<vnxtest::ScopedChdir>(dir_.path());
    FILE* log = std::fopen("test-log.txt", "w+");
    ASSERT_NE(log, nullptr);
    SwapLogFile(log);
    clientLog.consoleOutput = 0;
    // At level 3 the progress lines appear but level-4 lines do not. Tests that need another level
    // set it after SetUp.
    clientLog.verbosity = 3;
    // The message for a proxy without a host quotes this name ("Use vnx3 -config to reconfigure"),
    // so the expected log text depends on it.
    std::snprintf(runOptions.programName, sizeof runOptions.programName, "%s", "vnx3");
    // A copy of the system's table with only the two sleep entries replaced. The clock keeps a
    // pointer to the installed table, so it is a member of the fixture and stays alive until
    // TearDown has put the previous one back.
    fake_ = *v3ClockSystem();
    fake_.sleepSeconds = NoSleepSeconds;
    fake_.sleepMicroseconds = NoSleepMicroseconds;
    previousClock_ = v3ClockInstall(&fake_);
    // Values from an earlier load, which every load must rebuild.
    settings.asknet = 7;
    // The value 7 differs from the default of each field set to it here and from what the load
    // cases expect, so a field that a load forgets to set is noticed.
    settings.netActive = 7;
    settings.corePriority = 7;
    settings.cpuUsage = 7;
    settings.assemblyAllowed = 7;
    settings.honourDeadlines = 7;
    settings.clientType = 7;
    settings.proxyAddress = 7;
    settings.proxyPort = 7;
    // With no ID and no count in memory, an ID or count seen later in a test must have come from a
    // file, a server or the test itself.
    identity.userId = 0;
    identity.machineId = 0;
    identity.completedUnits = 0;
    // Unlike the numbers above, these can outlive a load: two proxy cases expect "olduser" to be
    // still there afterwards, and one of them "oldpass" too.
    std::snprintf(settings.proxyUser, sizeof settings.proxyUser, "%s", "olduser");
    std::snprintf(settings.proxyPassword, sizeof settings.proxyPassword, "%s", "oldpass");
  }

  void TearDown() override {
    // The previous clock goes back before the fixture, and fake_ with it, is destroyed.
    v3ClockInstall(previousClock_);
    // The file is taken away from the log before it is closed, so no later log line can reach a
    // closed handle.
    if (FILE* log = SwapLogFile(nullptr)) std::fclose(log);
    // The store is freed separately because ResetSettingsValues resets the value fields only and
    // leaves the store as it is.
    v3ConfigFree(&settings.settingsStore);
    // What the loads left behind is no business of the next test.
    ResetSettingsValues(&settings);
    ResetIdentity(&identity);
  }

  // The log written so far, without the time stamps at line starts.
  std::string Log() {
    // ReadFile opens the file by name and sees only what has left the stdio buffer, so the buffer
    // is flushed first.
    std::fflush(clientLog.logFile);
    std::string raw = ReadFile("test-log.txt");
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t end = raw.find('\n', pos);
      // One past the newline, so the newline stays with its line. A last line without one runs to
      // the end of the text. Either way pos moves forward and the loop ends.
      end = end == std::string::npos ? raw.size() : end + 1;
      std::string line = raw.substr(pos, end - pos);
      // A stamp is recognised by its punctuation alone: "[12:34:56] - User name: Ann" becomes "-
      // User name: Ann". The length is tested first, which keeps the indexes up to 10 in range.
      // Lines without a stamp pass unchanged.
      if (line.size() >= 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']' &&
          line[10] == ' ')
        line = line.substr(11);
      out += line;
      pos = end;
    }
    return out;
  }

  void ClearLog() {
    // Opening the same name with "w+" empties the file. The old handle is closed only after the
    // new one has taken its place, so the log has a file throughout.
    if (FILE* log = SwapLogFile(std::fopen("test-log.txt", "w+"))) std::fclose(log);
  }

  // Members are destroyed in reverse order of declaration, so cd_ goes before the directory it
  // entered. Keep dir_ declared first.
  vnxtest::TempDir dir_;
  std::unique_ptr<vnxtest::ScopedChdir> cd_;
  v3ClockTable fake_{};
  const v3ClockTable* previousClock_ = nullptr;
};

// The common head of a successful load's log with the stored ID.
std::string Tail(const char* machine) {
  // These lines close the log of a load that succeeds at level 3. Tail("2") gives the user ID
  // line, then "- Machine ID: 2" and an empty line.
  return std::string("- User ID = ") + kStoredIdText + "\n- Machine ID: " + machine + "\n\n";
}

// One row of the load table: the file to start from, the log level, and what the load must return,
// print and leave on disk. The checks are lambdas without captures, which convert to plain
// function pointers.
struct LoadCase {
  const char* name;
  const char* cfg;       // client.cfg (null: no file)
  uint32_t verbosity;
  int result;
  std::string log;       // expected log, stamps removed
  const char* cfgAfter;  // expected client.cfg afterwards; null: unchanged
  void (*check)();       // further checks of the process values
};

// Leaves the [http] section open, so a row continues it with port and credentials by literal
// concatenation. The host is a numeric address, so these rows need no name lookup.
#define HTTP_PROXY "[http]\nactive=yes\nhost=127.0.0.1\n"

// The rows are built during static initialisation, before any SetUp, so they may call only
// functions that need no preparation, such as Tail and the pure BuildAssignServerHost and
// BuildAssignServerPort. Expected files are compared byte for byte: a repaired key keeps its
// place, a missing one is added at the end of its section, and a missing section at the end of the
// file.
const LoadCase kLoadCases[] = {
    {"EmptyFileIsNotLoaded", "", 3, -1, "", nullptr, nullptr},
    {"MissingFileIsNotLoaded", nullptr, 3, -1, "", nullptr, nullptr},
    {"CompleteFileNeedsNoRepair",
     "[settings]\nusername=Ann\nteam=12\nasknet=no\nmachineid=2\n\n[http]\nactive=no\n\n", 3, 0,
     "- Ask before connecting: No\n- User name: Ann (Team 12)\n" + Tail("2"), nullptr,
     [] {
       EXPECT_EQ(settings.asknet, 0u);
       EXPECT_EQ(settings.netActive.load(), 1u);
       EXPECT_EQ(settings.corePriority, 0);
       EXPECT_EQ(settings.cpuUsage, 100);
       EXPECT_EQ(settings.assemblyAllowed, 1u);
       EXPECT_EQ(settings.honourDeadlines, 1u);
       EXPECT_EQ(settings.coreConfine, 1u);
       EXPECT_EQ(settings.coreFileLimitMiB, 0u);
       EXPECT_EQ(settings.clientType, 0u);
       EXPECT_EQ(settings.proxyAddress, 0u);
       EXPECT_EQ(settings.proxyPort, 0u);
       EXPECT_EQ(identity.machineId, 2u);
       EXPECT_EQ(identity.userId, kStoredId);
       // Nothing in client.cfg: the build's servers, or none.
       for (uint32_t i = 0; i < ASSIGN_SERVER_COUNT; ++i) {
         EXPECT_STREQ(AssignServerHost(i), BuildAssignServerHost(i));
         EXPECT_EQ(AssignServerPort(i), BuildAssignServerPort(i));
       }
       // Index 2 is the first one out of range. It gives null, whereas a valid index without a
       // named server gives "".
       EXPECT_EQ(AssignServerHost(2), nullptr);
       EXPECT_EQ(AssignServerPort(2), 0u);
     }},
    {"AbsentActiveIsWrittenAsNo", "[settings]\nusername=Ann\nmachineid=1\n\n", 3, 0,
     "- Ask before connecting: No\n- User name: Ann\n" + Tail("1"),
     "[settings]\nusername=Ann\nmachineid=1\n\n[http]\nactive=no\n\n", nullptr},
    {"AsknetCapitalYesCountsAsNo", "[settings]\nasknet=Yes\nmachineid=1\n\n[http]\nactive=no\n\n", 3,
     0, "- Ask before connecting: No\n" + Tail("1"), nullptr,
     [] {
       // The comparison with "yes" is case-sensitive, so "Yes" does not count. This differs from
       // disableassembly and ignoredeadlines, where a capital first letter is accepted.
       EXPECT_EQ(settings.asknet, 0u);
       EXPECT_EQ(settings.netActive.load(), 1u);
     }},
    {"AsknetBeginningWithYes", "[settings]\nasknet=yessir\nmachineid=1\n\n[http]\nactive=no\n\n", 3, 0,
     "- Ask before connecting: Yes\n" + Tail("1"), nullptr,
     [] {
       // Only the beginning is compared, so "yessir" counts as yes. netActive then starts at 0.
       EXPECT_EQ(settings.asknet, 1u);
       EXPECT_EQ(settings.netActive.load(), 0u);
     }},
    {"MachineIdTenIsHexAndOutOfRange", "[settings]\nmachineid=10\nteam=3\n\n[http]\nactive=no\n\n", 3,
     0, "- Ask before connecting: No\n" + Tail("1"),
     "[settings]\nmachineid=1\nteam=3\n\n[http]\nactive=no\n\n", nullptr},
    {"MachineIdFourIsKept", "[settings]\nmachineid=4\n\n[http]\nactive=no\n\n", 3, 0,
     "- Ask before connecting: No\n" + Tail("4"), nullptr, nullptr},
    {"MachineIdZeroIsReplaced", "[settings]\nmachineid=0\n\n[http]\nactive=no\n\n", 3, 0,
     "- Ask before connecting: No\n" + Tail("1"), "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n",
     nullptr},
    {"MachineIdNotANumberIsReplaced", "[settings]\nmachineid=zz\n\n[http]\nactive=no\n\n", 3, 0,
     "- Ask before connecting: No\n" + Tail("1"), "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n",
     nullptr},
    {"MachineIdAbsentIsAdded", "[http]\nactive=no\n\n", 3, 0, "- Ask before connecting: No\n" + Tail("1"),
     "[http]\nactive=no\n\n[settings]\nmachineid=1\n\n", nullptr},
    {"CoreAndClientTypeValues",
     "[core]\npriority=96\ncpuusage= 50x\ndisableassembly=Yes\nignoredeadlines=y\n\n[clienttype]\ntype=2\n\n"
     "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n",
     3, 0, "- Ask before connecting: No\n" + Tail("1"), nullptr,
     [] {
       // " 50x" reads as 50: the leading blank is skipped and reading stops at the x. For the two
       // flags, "Yes" and "y" both turn the value to 0.
       EXPECT_EQ(settings.corePriority, 96);
       EXPECT_EQ(settings.cpuUsage, 50);
       EXPECT_EQ(settings.assemblyAllowed, 0u);
       EXPECT_EQ(settings.honourDeadlines, 0u);
       EXPECT_EQ(settings.clientType, 2u);
     }},
    {"ProxyPortKeepsLow16Bits", "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=65616\n\n", 3, 0,
     "- Ask before connecting: No\n- Proxy: 127.0.0.1:80\n" + Tail("1"),
     "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=65616\nusepasswd=no\n\n",
     [] {
       EXPECT_EQ(settings.proxyAddress, 0x7F000001u);
       // 65616 is 65536 + 80, so the low 16 bits are 80. The file keeps the text 65616; only the
       // value in use is narrowed.
       EXPECT_EQ(settings.proxyPort, 80u);
       // The row has no usepasswd, so the load writes "no" and clears the credentials SetUp left
       // behind.
       EXPECT_STREQ(settings.proxyUser, "");
       EXPECT_STREQ(settings.proxyPassword, "");
     }},
    {"UnresolvableProxyConnectsDirectly",
     "[settings]\nmachineid=1\n\n[http]\nactive=yes\nhost=no-such-host.invalid\nport=3128\nusepasswd=no\n\n", 3,
     0,
     "- Ask before connecting: No\nFailed to resolve hostname for proxy. Will connect directly.\n"
     "- Proxy: no-such-host.invalid:3128\n" +
         Tail("1"),
     nullptr,
     [] {
       // Address 0 makes connections go direct. The port is still taken from the file, so the
       // address, not the port, tells whether a proxy is used.
       EXPECT_EQ(settings.proxyAddress, 0u);
       EXPECT_EQ(settings.proxyPort, 3128u);
     }},
    {"ProxyWithoutHostFails", "[settings]\nmachineid=1\n\n[http]\nactive=yes\nport=3128\n\n", 3, -1,
     "- Ask before connecting: No\nBad proxy settings. Use vnx3 -config to reconfigure\n", nullptr,
     [] { EXPECT_STRNE(LoadSettingsProblem(), ""); }},
    {"ProxyWithoutPortFails", "[settings]\nmachineid=1\n\n" HTTP_PROXY "\n", 3, -1,
     "- Ask before connecting: No\n- Proxy: 127.0.0.1+ Bad proxy settings. Please reconfigure\n", nullptr,
     [] { EXPECT_EQ(settings.proxyPort, 0u); }},
    {"ProxyCredentials",
     "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=hunter2\n\n",
     3, 0, "- Ask before connecting: No\n- Proxy: 127.0.0.1:3128\n- Proxy password enabled\n" + Tail("1"),
     nullptr,
     [] {
       EXPECT_STREQ(settings.proxyUser, "bob");
       EXPECT_STREQ(settings.proxyPassword, "hunter2");
     }},
    {"ProxyCredentialsQuietBelowLevel3",
     "[settings]\nusername=Ann\nmachineid=1\n\n" HTTP_PROXY
     "port=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=hunter2\n\n",
     2, 0, "", nullptr, [] { EXPECT_STREQ(settings.proxyPassword, "hunter2"); }},
    {"ProxyUserWithoutPasswordClearsBoth",
     "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=3128\nusepasswd=yes\nproxy_name=bob\n\n", 3, 0,
     "- Ask before connecting: No\n- Proxy: 127.0.0.1:3128\n" + Tail("1"), nullptr,
     [] {
       // A name without a password is not used by itself: "bob" is dropped and the earlier pair is
       // cleared too.
       EXPECT_STREQ(settings.proxyUser, "");
       EXPECT_STREQ(settings.proxyPassword, "");
     }},
    {"ProxyWithoutUserKeepsOldCredentials",
     "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=3128\nusepasswd=yes\nproxy_name=\nproxy_passwd=x\n\n", 3, 0,
     "- Ask before connecting: No\n- Proxy: 127.0.0.1:3128\n" + Tail("1"), nullptr,
     [] {
       // With usepasswd=yes and an empty proxy_name the load leaves both fields alone, so SetUp's
       // values remain and the password "x" is not taken.
       EXPECT_STREQ(settings.proxyUser, "olduser");
       EXPECT_STREQ(settings.proxyPassword, "oldpass");
     }},
    {"ProxyUserTooLongIsNotCopied",
     "[settings]\nmachineid=1\n\n" HTTP_PROXY
     "port=3128\nusepasswd=yes\nproxy_name=0123456789012345678901234567890123456789012345678901234567890123\n"
     "proxy_passwd=pw\n\n",
     3, 0, "- Ask before connecting: No\n- Proxy: 127.0.0.1:3128\n- Proxy password enabled\n" + Tail("1"),
     nullptr,
     [] {
       // The name has 64 characters, one more than fits beside the NUL in PROXY_TEXT_SIZE, so the
       // earlier name stays. The password is handled separately and is still copied.
       EXPECT_STREQ(settings.proxyUser, "olduser");
       EXPECT_STREQ(settings.proxyPassword, "pw");
     }},
    {"ProxyWithoutPasswordUseClearsCredentials",
     "[settings]\nmachineid=1\n\n" HTTP_PROXY "port=3128\nusepasswd=no\nproxy_name=bob\nproxy_passwd=pw\n\n", 3,
     0, "- Ask before connecting: No\n- Proxy: 127.0.0.1:3128\n" + Tail("1"), nullptr,
     [] {
       // usepasswd=no outweighs the name and password that the file still holds.
       EXPECT_STREQ(settings.proxyUser, "");
       EXPECT_STREQ(settings.proxyPassword, "");
     }},
    {"AssignmentServersFromSettings",
     "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign1host=a1.test\nassign1port=9000\n"
     "assign2port=70000\n\n",
     3, 0,
     "- Ask before connecting: No\n- Bad assignment server port in assign2port; using " +
         std::to_string(BuildAssignServerHost(1)[0] != '\0' ? BuildAssignServerPort(1) : 80u) + "\n" +
         Tail("1"),
     nullptr,
     [] {
       EXPECT_STREQ(AssignServerHost(0), "a1.test");
       EXPECT_EQ(AssignServerPort(0), 9000u);
       // The file gives the secondary only a port, and 70000 does not fit in 16 bits. The bad port
       // is reported in the log and the secondary stays as the build has it.
       EXPECT_STREQ(AssignServerHost(1), BuildAssignServerHost(1));
       EXPECT_EQ(AssignServerPort(1), BuildAssignServerPort(1));
     }},
    {"HostWithoutPortTakesTheDefaultPort",
     "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign1host=a1.test\nassign2host=a2.test\n\n", 3, 0,
     "- Ask before connecting: No\n" + Tail("1"), nullptr,
     [] {
       // The ports are written as numbers here, so a change to DEFAULT_ASSIGN1_PORT or
       // DEFAULT_ASSIGN2_PORT has to be made in this row as well.
       EXPECT_STREQ(AssignServerHost(0), "a1.test");
       EXPECT_EQ(AssignServerPort(0), 8080u);
       EXPECT_STREQ(AssignServerHost(1), "a2.test");
       EXPECT_EQ(AssignServerPort(1), 80u);
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages. Without it the row would be shown as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Adds the row as parameter to the fixture. SetUp runs anew for every row, so each begins with an
// empty directory and the stale values.
class LoadSettingsTable : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettingsTable, LoadsRepairsAndReports) {
  const LoadCase& c = GetParam();
  if (c.cfg != nullptr) WriteFile("client.cfg", c.cfg);
  // Written for the failing rows too, so a failure comes from client.cfg and not from a missing
  // ID, and no row has to ask a server.
  WriteFile("machinedependent.dat", Le64(kStoredId));
  clientLog.verbosity = c.verbosity;
  EXPECT_EQ(LoadSettings(GetUserId), c.result);
  EXPECT_EQ(Log(), c.log);
  // A load that finds no file must not create one.
  if (c.cfg == nullptr) {
    EXPECT_FALSE(vnxtest::FileExists("client.cfg"));
  } else {
    // A null cfgAfter demands that the file is exactly what the row wrote, which shows that no
    // repair was made.
    EXPECT_EQ(ReadFile("client.cfg"), c.cfgAfter != nullptr ? c.cfgAfter : c.cfg);
  }
  if (c.result == 0) {
    EXPECT_STREQ(LoadSettingsProblem(), "");
  }
  if (c.check != nullptr) c.check();
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so LoadCase::name must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, LoadSettingsTable, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(SettingsTest, FirstCharacterDecidesAssemblyAndDeadlines) {
  struct Flag {
    const char* value;
    uint32_t allowed;
  };
  // Blanks are not skipped for these flags: " yes" begins with a blank and so leaves assembly
  // allowed and deadlines honoured, while "yikes" counts as yes.
  const Flag flags[] = {{"yes", 0}, {"Y", 0}, {"yikes", 0}, {"no", 1}, {"", 1}, {"maybe", 1}, {" yes", 1}};
  for (const Flag& f : flags) {
    WriteFile("client.cfg", std::string("[core]\ndisableassembly=") + f.value + "\nignoredeadlines=" + f.value +
                                "\n\n[settings]\nmachineid=1\n\n[http]\nactive=no\n\n");
    WriteFile("machinedependent.dat", Le64(kStoredId));
    ASSERT_EQ(LoadSettings(GetUserId), 0) << f.value;
    EXPECT_EQ(settings.assemblyAllowed, f.allowed) << f.value;
    EXPECT_EQ(settings.honourDeadlines, f.allowed) << f.value;
  }
}

// Only an explicit "no" lets cores run unconfined; anything else, a typo
// included, keeps them confined. The file limit takes positive MiB only.
TEST_F(SettingsTest, OnlyAnExplicitNoTurnsConfinementOff) {
  struct Case {
    const char* confine;
    uint32_t confined;
    const char* limit;
    uint32_t mib;
  };
  // " no" begins with a blank and "off" with another letter, so both keep cores confined. The
  // limits go through the decimal reading: "12x" gives 12, " 3" gives 3, and "huge" and "-5" end
  // as 0, which means no limit.
  const Case cases[] = {{"no", 0, "64", 64},  {"No", 0, "0", 0},      {"n", 0, "-5", 0},
                        {"yes", 1, "", 0},    {"", 1, "12x", 12},     {"off", 1, "huge", 0},
                        {" no", 1, " 3", 3}};
  for (const Case& c : cases) {
    WriteFile("client.cfg", std::string("[core]\nconfine=") + c.confine + "\nfilelimit=" + c.limit +
                                "\n\n[settings]\nmachineid=1\n\n[http]\nactive=no\n\n");
    WriteFile("machinedependent.dat", Le64(kStoredId));
    ASSERT_EQ(LoadSettings(GetUserId), 0) << c.confine;
    EXPECT_EQ(settings.coreConfine, c.confined) << c.confine;
    EXPECT_EQ(settings.coreFileLimitMiB, c.mib) << c.limit;
  }
}

// The core sandbox's bounds: a decimal amount each (0 for none), where
// absent, negative or digit-less text gives the default; the account name
// is kept only whole (at most 32 characters), else it is chosen automatically.
TEST_F(SettingsTest, CoreSandboxBounds) {
  struct Bounds {
    uint32_t memory, processes, openFiles, workSize, outputSize;
  };
  // Spelled out here instead of being read from the settings table, so a changed default fails
  // this test until it is changed here as well.
  constexpr Bounds kDefaults{2048, 64, 256, 4096, 16};
  // The longest name that fits in CORE_USER_SIZE with its NUL. It is declared before the cases
  // because one of them points into its text.
  const std::string name32(32, 'u');
  struct Case {
    const char* name;
    std::string core;  // the lines of [core]
    const char* user;
    Bounds bounds;
    const char* logNote;  // a line the log must hold, or null for none
  };
  // Some rows look alike but differ. "-0" is a number that is not negative, so it gives 0 and not
  // the default. "0x20" stops at the x and gives 0, and "017" is read in base ten as 17.
  // 99999999999 is clamped to 2147483647, the largest signed 32-bit value. A lone "+" or "-" has
  // no digits and gives the default.
  const Case cases[] = {
      {"absent", "", "", kDefaults, nullptr},
      {"set", "user=vnxcore\nmemory=512\nprocesses=8\nopenfiles=32\nworksize=100\noutputsize=1\n", "vnxcore",
       {512, 8, 32, 100, 1}, nullptr},
      {"zero means none", "memory=0\nprocesses=0\nopenfiles=0\nworksize=0\noutputsize=0\n", "", {0, 0, 0, 0, 0},
       nullptr},
      {"negative gives the default", "memory=-1\nprocesses=-64\nopenfiles=-0\nworksize=-4096\noutputsize=-2\n", "",
       {2048, 64, 0, 4096, 16}, nullptr},
      {"no digits gives the default", "memory=lots\nprocesses=\nopenfiles= x\nworksize=+\noutputsize=-\n", "",
       kDefaults, nullptr},
      {"decimal prefix, blanks and clamp",
       "memory= 300MiB\nprocesses=+9\nopenfiles=0x20\nworksize=99999999999\noutputsize=017\n", "",
       {300, 9, 0, 2147483647, 17}, nullptr},
      {"32 characters are kept", "user=" + name32 + "\n", name32.c_str(), kDefaults, nullptr},
      {"33 characters choose automatically", "user=" + name32 + "x\n", "", kDefaults,
       "- [core] user is longer than 32 characters; using \"\"\n"},
  };
  for (const Case& c : cases) {
    ClearLog();
    // No case expects "stale" or 7, so every bound and the account name must be set by this
    // round's load.
    std::snprintf(settings.coreUser, sizeof settings.coreUser, "%s", "stale");
    settings.coreMemoryMiB = settings.coreProcesses = settings.coreOpenFiles = 7;
    settings.coreWorkSizeMiB = settings.coreOutputSizeMiB = 7;
    WriteFile("client.cfg", "[core]\n" + c.core + "\n[settings]\nmachineid=1\n\n[http]\nactive=no\n\n");
    WriteFile("machinedependent.dat", Le64(kStoredId));
    ASSERT_EQ(LoadSettings(GetUserId), 0) << c.name;
    EXPECT_STREQ(settings.coreUser, c.user) << c.name;
    EXPECT_EQ(settings.coreMemoryMiB, c.bounds.memory) << c.name;
    EXPECT_EQ(settings.coreProcesses, c.bounds.processes) << c.name;
    EXPECT_EQ(settings.coreOpenFiles, c.bounds.openFiles) << c.name;
    EXPECT_EQ(settings.coreWorkSizeMiB, c.bounds.workSize) << c.name;
    EXPECT_EQ(settings.coreOutputSizeMiB, c.bounds.outputSize) << c.name;
    const std::string log = Log();
    // A case without a note must not mention [core] in its log at all, so a needless warning fails
    // as well.
    if (c.logNote != nullptr)
      EXPECT_NE(log.find(c.logNote), std::string::npos) << c.name << "\n" << log;
    else
      EXPECT_EQ(log.find("[core]"), std::string::npos) << c.name << "\n" << log;
  }
}

// A new record and a reset record hold the same defaults: the table's, and
// no load is needed for them.
TEST_F(SettingsTest, FreshAndResetValuesAreTheDefaults) {
  auto expectDefaults = [](const Settings& s, const char* what) {
    EXPECT_EQ(s.asknet, 0u) << what;
    EXPECT_EQ(s.netActive.load(), 1u) << what;
    EXPECT_EQ(s.corePriority, 0) << what;
    EXPECT_EQ(s.cpuUsage, 100) << what;
    EXPECT_EQ(s.assemblyAllowed, 1u) << what;
    EXPECT_EQ(s.honourDeadlines, 1u) << what;
    EXPECT_EQ(s.coreConfine, 1u) << what;
    EXPECT_EQ(s.coreFileLimitMiB, 0u) << what;
    EXPECT_STREQ(s.coreUser, "") << what;
    EXPECT_EQ(s.coreMemoryMiB, 2048u) << what;
    EXPECT_EQ(s.coreProcesses, 64u) << what;
    EXPECT_EQ(s.coreOpenFiles, 256u) << what;
    EXPECT_EQ(s.coreWorkSizeMiB, 4096u) << what;
    EXPECT_EQ(s.coreOutputSizeMiB, 16u) << what;
    EXPECT_EQ(s.clientType, 0u) << what;
    EXPECT_EQ(s.proxyAddress, 0u) << what;
    EXPECT_EQ(s.proxyPort, 0u) << what;
    EXPECT_STREQ(s.proxyUser, "") << what;
    EXPECT_STREQ(s.proxyPassword, "") << what;
  };
  // Built without any load, so the values can only come from the constructor.
  auto fresh = std::make_unique<Settings>();
  expectDefaults(*fresh, "new");
  // SetUp left values of an earlier load in the process record.
  settings.coreConfine = 0;
  // SetUp does not touch the sandbox fields, so the test changes a few itself; otherwise the reset
  // would have nothing to prove for them.
  settings.coreMemoryMiB = 1;
  std::snprintf(settings.coreUser, sizeof settings.coreUser, "%s", "stale");
  ResetSettingsValues(&settings);
  expectDefaults(settings, "reset");
}

// Every key the client knows is in the guide's table of its section.
TEST(SettingsKeys, EachKeyIsDocumented) {
  // VNX_SOURCE_DIR is joined to the path as a string literal, so the build must define it as one.
  const std::string guide = ReadFile(VNX_SOURCE_DIR "/docs/configuration.md");
  ASSERT_FALSE(guide.empty());
  // With no rows the loop below would check nothing and pass.
  ASSERT_GT(SettingKeyCount(), 0u);
  for (uint32_t i = 0; i < SettingKeyCount(); ++i) {
    const SettingKey key = SettingKeyAt(i);
    const size_t heading = guide.find(std::string("\n### [") + key.section + "]");
    ASSERT_NE(heading, std::string::npos) << key.section;
    // For the last section this is npos, the largest size_t, so the test row < next still holds
    // for any row found.
    const size_t next = guide.find("\n### ", heading + 1);
    // The search starts at the section's heading and the result must lie before the next one, so a
    // row of the same name in another section does not count. The backquotes match the whole name:
    // a row for assign1port does not stand in for port.
    const size_t row = guide.find(std::string("\n| `") + key.key + "` |", heading);
    EXPECT_TRUE(row != std::string::npos && row < next) << key.section << " " << key.key;
  }
  EXPECT_EQ(SettingKeyAt(SettingKeyCount()).key, nullptr);
}

TEST_F(SettingsTest, SavedSettingsStayOwnerOnly) {
  WriteFile("client.cfg", "[settings]\nmachineid=9\n\n");
  // Widened on purpose: the 0600 expected below must then come from the save and not from how the
  // file was created.
  chmod("client.cfg", 0644);
  WriteFile("machinedependent.dat", Le64(kStoredId));
  ASSERT_EQ(LoadSettings(GetUserId), 0);  // repairs machineid and active: two saves
  EXPECT_EQ(ReadFile("client.cfg"), "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n");
  EXPECT_EQ(FileMode("client.cfg"), 0600u);
}

// A closed loopback port for both assignment servers: every attempt fails
// at once.
std::string ClosedServers() {
  // Naming both hosts and ports in client.cfg overrides any servers the build names, so the test
  // contacts only the loopback address.
  std::string port = std::to_string(vnxtest::FreePort());
  return "[servers]\nassign1host=127.0.0.1\nassign1port=" + port + "\nassign2host=127.0.0.1\nassign2port=" + port +
         "\n\n";
}

TEST_F(SettingsTest, NoStoredIdAndNoServerFails) {
  // The fatal line is a level-4 message, so the same failure is run once at level 3, where it must
  // be missing, and once at level 4, where it must appear.
  struct Level {
    uint32_t verbosity;
    bool fatalShown;
  };
  for (Level level : {Level{3, false}, Level{4, true}}) {
    ClearLog();
    WriteFile("client.cfg", "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n" + ClosedServers());
    clientLog.verbosity = level.verbosity;
    EXPECT_EQ(LoadSettings(GetUserId), -1);
    std::string log = Log();
    // Position 0 is required: the log has to begin with these lines, in this order.
    EXPECT_EQ(log.find("- Ask before connecting: No\n- User ID not found locally\n+ Requesting User ID from server\n"),
              0u)
        << log;
    EXPECT_EQ(log.find("- Fatal: Could not get new user ID\n") != std::string::npos, level.fatalShown) << log;
    EXPECT_EQ(log.find("Machine ID"), std::string::npos);
    EXPECT_NE(std::string(LoadSettingsProblem()).find("user ID"), std::string::npos);
    // The file itself is sound: start-up keeps it instead of writing defaults.
    EXPECT_TRUE(LoadSettingsLackedOnlyUserId());
    // A failed request must leave no ID file, or the next start would take its content for a
    // stored ID.
    EXPECT_FALSE(vnxtest::FileExists("machinedependent.dat"));
  }
  // Any other failure lets start-up fall back to defaults.
  WriteFile("client.cfg", "[settings]\nmachineid=1\n\n[http]\nactive=yes\nport=3128\n\n");
  EXPECT_EQ(LoadSettings(GetUserId), -1);
  EXPECT_FALSE(LoadSettingsLackedOnlyUserId());
  vnxtest::WriteFile("client.cfg", "");
  EXPECT_EQ(LoadSettings(GetUserId), -1);
  EXPECT_FALSE(LoadSettingsLackedOnlyUserId());
}

TEST_F(SettingsTest, NoStoredIdAndNoServerNamedAsksNobody) {
  // client.cfg below names only the secondary, so a build with its own primary would have a server
  // to ask and the case could not arise.
  if (BuildAssignServerHost(0)[0] != '\0') GTEST_SKIP() << "this build names an assignment server";
  WriteFile("client.cfg", "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign2host=127.0.0.1\n\n");
  EXPECT_EQ(LoadSettings(GetUserId), -1);
  EXPECT_EQ(LoadSettingsProblemKind(), SETTINGS_NO_SERVER);
  EXPECT_NE(std::string(LoadSettingsProblem()).find("assign1host"), std::string::npos);
  EXPECT_NE(std::string(LoadSettingsProblem()).find("/usr/share/doc/vornex"), std::string::npos);
  // Not even the secondary was tried: the request lines never appear.
  EXPECT_EQ(Log(), "- Ask before connecting: No\n");
  EXPECT_FALSE(LoadSettingsLackedOnlyUserId());
  // A stored ID needs no server to load; start-up itself refuses to run.
  WriteFile("machinedependent.dat", Le64(kStoredId));
  EXPECT_EQ(LoadSettings(GetUserId), 0);
  EXPECT_STREQ(AssignServerHost(0), "");
}

TEST_F(SettingsTest, ObtainedIdIsStoredAndReusedAtTheNextStart) {
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());
  // The reply carries the ID most significant byte first: 00 00 0A BC DE F0 12 34 is
  // 0xABCDEF01234. The file holds the same number in the opposite byte order. The length 8 is
  // given because the text contains NULs, at which a plain literal would end.
  server.Script(vnxtest::HttpResponse(200, std::string("\x00\x00\x0A\xBC\xDE\xF0\x12\x34", 8)));
  WriteFile("client.cfg", "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign1host=127.0.0.1\n"
                          "assign1port=" + std::to_string(server.port()) + "\n\n");
  WriteFile("machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07", 7));  // too short
  // The "Received User ID" line checked below is a level-4 message.
  clientLog.verbosity = 4;
  ASSERT_EQ(LoadSettings(GetUserId), 0) << Log();
  EXPECT_EQ(identity.userId, 0xABCDEF01234ull);
  EXPECT_EQ(ReadFile("machinedependent.dat"), Le64(0xABCDEF01234ull));
  std::string log = Log();
  EXPECT_NE(log.find("- User ID not found locally\n+ Requesting User ID from server\n"), std::string::npos) << log;
  EXPECT_NE(log.find("- Received User ID = ABCDEF01234\n- Machine ID: 1\n\n"), std::string::npos) << log;

  ClearLog();
  // Cleared so that the second load has to take the ID from the file.
  identity.userId = 0;
  ASSERT_EQ(LoadSettings(GetUserId), 0);
  EXPECT_EQ(Log(), "- Ask before connecting: No\n- User ID = ABCDEF01234\n- Machine ID: 1\n\n");
  // Still one request after two loads: the second start used the stored ID and asked nobody.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SettingsTest, IdThatCannotBeSavedIsUsedForThisRun) {
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());
  server.Script(vnxtest::HttpResponse(200, std::string("\x00\x00\x00\x00\x00\x00\x00\x2A", 8)));
  WriteFile("client.cfg", "[settings]\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign1host=127.0.0.1\n"
                          "assign1port=" + std::to_string(server.port()) + "\n\n");
  ASSERT_EQ(mkdir("machinedependent.dat", 0755), 0);  // neither readable nor replaceable as a file
  // An empty directory could simply be removed to make way for the file; one with content cannot.
  WriteFile("machinedependent.dat/keep", "x");
  // Failing to store the ID is only a warning. The load still succeeds and the run goes on with
  // the received ID, 0x2A or 42.
  ASSERT_EQ(LoadSettings(GetUserId), 0);
  EXPECT_EQ(identity.userId, 42u);
  EXPECT_EQ(Log().find("- Received User ID"), std::string::npos) << "a level-4 line at level 3";
  EXPECT_NE(Log().find("- Warning: Could not save user ID\n- Machine ID: 1\n"), std::string::npos) << Log();
}

TEST_F(SettingsTest, DefaultSettings) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    const char* after;
  };
  // Without a user name, a missing file and an empty one lead to the same result. With one, the
  // existing keys keep their places and only the forced values change: machineid and usepasswd
  // stay, and no team is added.
  const Case cases[] = {
      {"no file", nullptr,
       "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n\n"},
      {"empty file", "",
       "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\n\n"},
      {"user name kept, team untouched",
       "[settings]\nusername=Ann\nasknet=yes\nmachineid=3\n\n[http]\nactive=yes\nhost=proxy\nport=1\nusepasswd=yes\n\n",
       "[settings]\nusername=Ann\nasknet=no\nmachineid=3\n\n[http]\nactive=no\nhost=localhost\nport=8080\n"
       "usepasswd=yes\n\n"},
  };
  for (const Case& c : cases) {
    // Removes the file the previous round saved, which the "no file" case depends on.
    std::remove("client.cfg");
    if (c.before != nullptr) WriteFile("client.cfg", c.before);
    EXPECT_EQ(DefaultSettings(), 0) << c.name;
    EXPECT_EQ(ReadFile("client.cfg"), c.after) << c.name;
    EXPECT_EQ(FileMode("client.cfg"), 0600u) << c.name;
  }
}

TEST_F(SettingsTest, UserIdFile) {
  struct Case {
    const char* name;
    bool present;
    std::string bytes;
    int result;
    uint64_t id;
  };
  // Fewer than eight bytes count as no ID. A longer file is accepted and only its first eight
  // bytes are read, so the trailing "zz" has no effect. The bytes 01 to 08 give
  // 0x0807060504030201, least significant first.
  const Case cases[] = {
      {"missing", false, "", -1, 0},
      {"seven bytes", true, std::string("\x01\x02\x03\x04\x05\x06\x07", 7), -1, 0},
      {"eight bytes", true, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0, 0x0807060504030201ull},
      {"longer file", true, std::string("\xFF\x00\x00\x00\x00\x00\x00\x00zz", 10), 0, 0xFF},
  };
  for (const Case& c : cases) {
    std::remove("machinedependent.dat");
    if (c.present) WriteFile("machinedependent.dat", c.bytes);
    identity.userId = 0;
    EXPECT_EQ(LoadUserId(), c.result) << c.name;
    EXPECT_EQ(identity.userId, c.id) << c.name;
  }

  // Longer than eight bytes, so the comparison below fails if the store leaves any of the old text
  // behind.
  WriteFile("machinedependent.dat", "old content that is longer");
  identity.userId = 0x1122334455667788ull;
  ASSERT_EQ(StoreUserId(), 0);
  EXPECT_EQ(ReadFile("machinedependent.dat"), Le64(0x1122334455667788ull));
  identity.userId = 0;
  ASSERT_EQ(LoadUserId(), 0);
  EXPECT_EQ(identity.userId, 0x1122334455667788ull);
}

TEST_F(SettingsTest, CountCompletedUnit) {
  // No count yet: the first unit starts it at 1, the second reads it back.
  WriteFile("client.cfg", "[settings]\nusername=Ann\n\n");
  // Loads the store directly instead of through LoadSettings, whose repairs would add machineid
  // and active to the file compared below.
  ASSERT_EQ(v3ConfigLoad(&settings.settingsStore, "client.cfg"), 0);
  EXPECT_EQ(CountCompletedUnit(), 0);
  EXPECT_EQ(Log(), "+ Starting local stats count at 1\n");
  EXPECT_EQ(ReadFile("client.cfg"), "[settings]\nusername=Ann\nlocal=1\n\n");
  ClearLog();
  EXPECT_EQ(CountCompletedUnit(), 0);
  EXPECT_EQ(Log(), "+ Number of Units Completed: 2\n");
  EXPECT_EQ(ReadFile("client.cfg"), "[settings]\nusername=Ann\nlocal=2\n\n");
  EXPECT_EQ(FileMode("client.cfg"), 0600u);

  // A fresh run with 41 stored goes on from there.
  identity.completedUnits = 0;
  ClearLog();
  WriteFile("client.cfg", "[settings]\nlocal=41\nteam=3\n\n");
  // This load replaces what the store held. The count in memory was set to 0 above, so the next
  // unit is counted from the stored 41.
  ASSERT_EQ(v3ConfigLoad(&settings.settingsStore, "client.cfg"), 0);
  EXPECT_EQ(CountCompletedUnit(), 0);
  EXPECT_EQ(Log(), "+ Number of Units Completed: 42\n");
  EXPECT_EQ(ReadFile("client.cfg"), "[settings]\nlocal=42\nteam=3\n\n");
  // The new total is kept in memory as well as in the file.
  EXPECT_EQ(identity.completedUnits.load(), 42u);
}

}  // namespace
