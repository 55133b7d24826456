// Tests of the configuration dialogue: answer matching in-process, and the
// whole dialogue driven through a real pseudo-terminal (the test program
// re-runs itself as the child that calls Configure).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/log.h"
#include "config/configure.h"
#include "config/settings.h"
#include "testing/support.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::WriteFile;

// Runs the dialogue in a child copy of this test program and compares what the terminal showed,
// the value Configure returned and the bytes left in client.cfg with a table of cases. RunDialogue
// writes the answers to a file and starts the terminal driver with the child variable set; the
// ConfigureChild test sees the variable, changes into the given directory and prints a marker on
// each side of its call. RunDialogue then cuts the transcript out between the markers. Two further
// tests start processes on empty or piped input, and the last ones call MatchAnswer and the client
// type names directly.
constexpr const char* kChildVariable = "VNX_CONFIGURE_CHILD";
// The start marker ends in a newline, so the transcript begins with the first prompt. The result
// marker stops before the number, which follows it directly, as in "<<configure result 0>>".
constexpr const char* kStart = "<<configure start>>\n";
constexpr const char* kResult = "<<configure result ";

// The child: runs the dialogue in the directory named by the variable and
// reports its result between markers, then ends without gtest's summary.
// Not a test of its own (kept out of ctest's list by its suite's name).
TEST(ConfigureChild, Run) {
  const char* dir = std::getenv(kChildVariable);
  // In an ordinary run of the test program the variable is not set and the test skips itself, so
  // nothing waits for input from whoever started it.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the dialogue child";
  // This must come before Configure, which works on the client.cfg of the current directory.
  // Status 3 sets a wrong directory apart from a dialogue that ran, which ends with 0 whatever its
  // result.
  if (chdir(dir) != 0) _exit(3);
  clientLog.consoleOutput = 1;
  clientLog.verbosity = 3;
  std::fputs(kStart, stdout);
  std::fflush(stdout);
  int result = Configure();
  std::printf("%s%d>>\n", kResult, result);
  // _exit does not flush stdio, so without this the result marker would be lost whenever stdout is
  // not a terminal, as in the /dev/null test.
  std::fflush(stdout);
  _exit(0);
}

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating NUL, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// The initial values match no expected outcome: the cases expect status 0 and a result of 0 or -1,
// so a child that never printed its result marker fails the comparison with 99.
struct Session {
  int status = -1;         // of the pty driver
  std::string transcript;  // what the terminal showed between the markers
  int result = 99;         // Configure's result
};

// Runs the dialogue child in dir on a pseudo-terminal with the answers.
Session RunDialogue(const vnxtest::TempDir& dir, const std::vector<std::string>& answers) {
  std::string list;
  // Each answer becomes one line, so an empty string is a bare Enter. Entries such as <secret> and
  // <eof> go into the file unchanged for dialogue.py.
  for (const std::string& a : answers) list += a + "\n";
  WriteFile(dir / "answers.txt", list);
  // The filter limits the child to the one test that calls Configure. Without it the child would
  // run the table tests as well, and each of those would start further children.
  std::string command = std::string(kChildVariable) + "='" + dir.path() + "' python3 '" VNX_SOURCE_DIR
                        "/config/testdata/dialogue.py' '" + dir / "transcript.txt" + "' '" + dir / "answers.txt" +
                        "' '" + SelfPath() + "' --gtest_filter=ConfigureChild.Run";
  Session s;
  s.status = vnxtest::Shell(command);
  std::string raw = ReadFile(dir / "transcript.txt");
  std::string text;
  // The terminal turns each newline of the output into "\r\n". Only a '\r' directly before '\n' is
  // dropped, so a stray one elsewhere stays in the text and shows up as a difference.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  size_t start = text.find(kStart);
  size_t end = text.find(kResult);
  // When a marker is missing, the whole text is kept as the transcript, so that the failure
  // message shows what the child printed instead.
  if (start != std::string::npos && end != std::string::npos && end > start) {
    start += std::string(kStart).size();
    s.transcript = text.substr(start, end - start);
    // atoi stops at the closing ">>", so "-1>>" gives -1.
    s.result = std::atoi(text.c_str() + end + std::string(kResult).size());
  } else {
    s.transcript = text;
  }
  return s;
}

// A client.cfg with a stored value for every question, so that Enter is a valid answer everywhere.
// The keys local and cpuusage belong to no question; they are here to show that saving leaves them
// alone.
const char* const kFull =
    "[settings]\nusername=Alice\nteam=42\nasknet=no\nmachineid=2\nlocal=7\n\n"
    "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=hunter2\n\n"
    "[core]\npriority=96\ncpuusage=100\ndisableassembly=no\nignoredeadlines=yes\n\n"
    "[clienttype]\ntype=2\n\n"
    "[servers]\nassign1host=127.0.0.1\nassign1port=8080\n\n";

const char* const kFullPrompts =
    "User name [Alice]? \nTeam Number[42]? \nAsk before fetching/sending work [no] (yes/no)? \n"
    "Use proxy [yes] (yes/no)? \nProxy Name [proxy.example]? \nProxy Port [3128]? \n"
    "Use username & password with proxy [yes]? \nProxy Username [bob]? \nProxy Password? \n";

#define BAD_SERVER "Give a host name or address, and a port after a colon, e.g. 192.0.2.1:8080.\n"
#define SECONDARY "Secondary assignment server (host:port, empty for none)? "
#define NO_PRIMARY "The client cannot connect without a primary assignment server; give one to go on.\n"
#define IGNORE_DEADLINES "Ignore deadline information (mainly useful if\n system clock frequently has errors)? "

const char* const kNoServers = "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n";
const char* const kOnlySecondary =
    "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n[servers]\nassign2host=b.test\n\n";
const std::string kNoServersPrompts =
    "User name [Ann]? \nTeam Number[1]? \nAsk before fetching/sending work [no] (yes/no)? \n"
    "Use proxy [no] (yes/no)? \nChange advanced options [no] (yes/no)? \n";

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores. At least one of before and after must be given, since after falls back to
// before.
struct DialogueCase {
  const char* name;
  const char* before;  // client.cfg before (null: none)
  std::vector<std::string> answers;
  std::string transcript;
  const char* after;  // client.cfg after (null: byte-identical to before)
  int result;
};

const DialogueCase kDialogues[] = {
    {"EnterEverywhereKeepsTheFile", kFull, {"", "", "", "", "", "", "", "", "<secret>", ""},
     std::string(kFullPrompts) + "Change advanced options [no] (yes/no)? \n", nullptr, 0},
    {"EnterEverywhereInAdvancedKeepsTheFile", kFull,
     {"", "", "", "", "", "", "", "", "<secret>", "y", "", "", "", "", ""},
     std::string(kFullPrompts) +
         "Change advanced options [no] (yes/no)? y\nClient Type [ruk] (no-pref/vnx/ruk)? \n"
         "Core Priority [low] (idle/low)? \nDisable highly optimized assembly code [no] (no/yes)? \n"
         IGNORE_DEADLINES "[yes] (no/yes)? \nMachine ID (1-4) [2]? \n",
     nullptr, 0},
    {"InputEndedWhereEveryQuestionHasADefault", kFull, {},
     std::string(kFullPrompts) + "Change advanced options [no] (yes/no)? \n", nullptr, CONFIGURE_INPUT_ENDED},
    {"FreshAnswersWithoutAFile", nullptr,
     {"Carol", "7", "ye", "YES", "y", "127.0.0.1", "8080", "yes", "dave", "<secret>s3cret", "yes", "r", "l", "Y",
      "n", "7", "127.0.0.1:9000", "127.0.0.2"},
     "User Name? Carol\nTeam Number? 7\nAsk before fetching/sending work (yes/no)? ye\n"
     "Ask before fetching/sending work (yes/no)? YES\nUse proxy (yes/no)? y\nProxy Name? 127.0.0.1\n"
     "Proxy Port? 8080\nUse username & password with proxy (yes/no)? yes\nProxy Username? dave\n"
     "Proxy Password? \nChange advanced options [no] (yes/no)? yes\n"
     "Core Type [no-pref] (no-pref/vnx/ruk)? r\nCore Priority [idle] (idle/low)? l\n"
     "Disable highly optimized assembly code [no] (no/yes)? Y\n" IGNORE_DEADLINES "[no] (no/yes)? n\n"
     "Machine ID (1-4) [1]? 7\nPrimary assignment server (host:port)? 127.0.0.1:9000\n" SECONDARY "127.0.0.2\n",
     "[settings]\nusername=Carol\nteam=7\nasknet=yes\nmachineid=1\n\n"
     "[http]\nactive=yes\nhost=127.0.0.1\nport=8080\nusepasswd=yes\nproxy_name=dave\nproxy_passwd=s3cret\n\n"
     "[clienttype]\ntype=2\n\n[core]\npriority=96\ndisableassembly=yes\nignoredeadlines=no\n\n"
     "[servers]\nassign1host=127.0.0.1\nassign1port=9000\nassign2host=127.0.0.2\n\n",
     0},
    {"EmptyProxyUserSkipsThePassword", "[settings]\nusername=Ann\nasknet=no\n\n[http]\nactive=no\n\n",
     {"", "", "n", "y", "proxy", "3128", "y", "", "y", "v", "IDLE", "", "", "x", "a b", "srv:0", "srv.test", ""},
     "User name [Ann]? \nTeam Number? \nAsk before fetching/sending work [no] (yes/no)? n\n"
     "Use proxy [no] (yes/no)? y\nProxy Name? proxy\nProxy Port? 3128\n"
     "Use username & password with proxy (yes/no)? y\nProxy Username? \n"
     "Change advanced options [no] (yes/no)? y\nCore Type [no-pref] (no-pref/vnx/ruk)? v\n"
     "Core Priority [idle] (idle/low)? IDLE\nDisable highly optimized assembly code [no] (no/yes)? \n"
     IGNORE_DEADLINES "[no] (no/yes)? \nMachine ID (1-4) [1]? x\n"
     "Primary assignment server (host:port)? a b\n" BAD_SERVER
     "Primary assignment server (host:port)? srv:0\n" BAD_SERVER
     "Primary assignment server (host:port)? srv.test\n" SECONDARY "\n",
     "[settings]\nusername=Ann\nasknet=no\nmachineid=1\n\n"
     "[http]\nactive=yes\nhost=proxy\nport=3128\nusepasswd=yes\nproxy_passwd=\n\n"
     "[clienttype]\ntype=1\n\n[core]\npriority=0\ndisableassembly=no\nignoredeadlines=no\n\n"
     "[servers]\nassign1host=srv.test\n\n",
     0},
    {"NoToProxySkipsTheProxyQuestions", kFull, {"", "", "", "n", "y", "n", "", "", "", "3"},
     "User name [Alice]? \nTeam Number[42]? \nAsk before fetching/sending work [no] (yes/no)? \n"
     "Use proxy [yes] (yes/no)? n\nChange advanced options [no] (yes/no)? y\n"
     "Client Type [ruk] (no-pref/vnx/ruk)? n\nCore Priority [low] (idle/low)? \n"
     "Disable highly optimized assembly code [no] (no/yes)? \n" IGNORE_DEADLINES "[yes] (no/yes)? \n"
     "Machine ID (1-4) [2]? 3\n",
     "[settings]\nusername=Alice\nteam=42\nasknet=no\nmachineid=3\nlocal=7\n\n"
     "[http]\nactive=no\nhost=proxy.example\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=hunter2\n\n"
     "[core]\npriority=96\ncpuusage=100\ndisableassembly=no\nignoredeadlines=yes\n\n"
     "[clienttype]\ntype=0\n\n" "[servers]\nassign1host=127.0.0.1\nassign1port=8080\n\n",
     0},
    {"NewPasswordReplacesTheStoredOne", kFull, {"", "", "", "", "", "", "", "", "<secret>n3w", ""},
     std::string(kFullPrompts) + "Change advanced options [no] (yes/no)? \n",
     "[settings]\nusername=Alice\nteam=42\nasknet=no\nmachineid=2\nlocal=7\n\n"
     "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusepasswd=yes\nproxy_name=bob\nproxy_passwd=n3w\n\n"
     "[core]\npriority=96\ncpuusage=100\ndisableassembly=no\nignoredeadlines=yes\n\n"
     "[clienttype]\ntype=2\n\n" "[servers]\nassign1host=127.0.0.1\nassign1port=8080\n\n",
     0},
    {"TypingGoesOnAfterOneEndOfInput", "[settings]\nusername=Ann\n\n[http]\nactive=no\n\n",
     {"<eof>", "", "x", "n", "", ""},
     "User name [Ann]? \nTeam Number? \nAsk before fetching/sending work (yes/no)? x\n"
     "Ask before fetching/sending work (yes/no)? n\nUse proxy [no] (yes/no)? \n"
     "Change advanced options [no] (yes/no)? \nPrimary assignment server (host:port)? \n",
     "[settings]\nusername=Ann\nasknet=no\n\n[http]\nactive=no\n\n", CONFIGURE_INPUT_ENDED},
    // An empty primary is asked again (and only it), with the reason; the
    // secondary may stay empty, and a bad one is asked again.
    {"EmptyPrimaryIsAskedAgainWithAReason", kNoServers, {"", "", "", "", "", "", "", "a.test", "x:", "b.test:81"},
     kNoServersPrompts + "Primary assignment server (host:port)? \n" NO_PRIMARY
         "Primary assignment server (host:port)? \n" NO_PRIMARY "Primary assignment server (host:port)? a.test\n"
         SECONDARY "x:\n" BAD_SERVER SECONDARY "b.test:81\n",
     "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n"
     "[servers]\nassign1host=a.test\nassign2host=b.test\nassign2port=81\n\n",
     0},
    {"InputEndsAfterAnEmptyPrimary", kNoServers, {"", "", "", "", "", "", "<eof>"},
     kNoServersPrompts + "Primary assignment server (host:port)? \n" NO_PRIMARY
         "Primary assignment server (host:port)? \n",
     nullptr, CONFIGURE_INPUT_ENDED},
    // A secondary named in client.cfg is not asked for.
    {"StoredSecondaryIsNotAsked", kOnlySecondary, {"", "", "", "", "", "a.test:9000"},
     "User name [Ann]? \nTeam Number[1]? \nAsk before fetching/sending work [no] (yes/no)? \n"
     "Use proxy [no] (yes/no)? \nChange advanced options [no] (yes/no)? \n"
     "Primary assignment server (host:port)? a.test:9000\n",
     "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n"
     "[servers]\nassign2host=b.test\nassign1host=a.test\nassign1port=9000\n\n",
     0},
    {"InputEndsAtAQuestionWithoutDefault", "[settings]\nusername=Ann\n\n", {"", "9", "<eof>"},
     "User name [Ann]? \nTeam Number? 9\nAsk before fetching/sending work (yes/no)? \n"
     "Input ended without an answer; the configuration is not complete.\n",
     "[settings]\nusername=Ann\nteam=9\n\n", CONFIGURE_INPUT_ENDED},
};

// gtest calls this to show the parameter in its messages; without it the struct would be printed
// as raw bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class DialogueTable : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(DialogueTable, PromptsAnswersAndFile) {
  const DialogueCase& c = GetParam();
  // The server question is asked only when the build names no server.
  if (BuildAssignServerHost(0)[0] != '\0' && c.transcript.find("assignment server") != std::string::npos)
    GTEST_SKIP() << "this build names an assignment server";
  vnxtest::TempDir dir;
  // With no file written, the load at the start of Configure fails, and the dialogue must still
  // run and create client.cfg.
  if (c.before != nullptr) WriteFile(dir / "client.cfg", c.before);
  Session s = RunDialogue(dir, c.answers);
  // A failed driver makes the result and transcript meaningless, so the test stops here and shows
  // what was captured.
  ASSERT_EQ(s.status, 0) << s.transcript;
  EXPECT_EQ(s.result, c.result);
  EXPECT_EQ(s.transcript, c.transcript);
  EXPECT_EQ(ReadFile(dir / "client.cfg"), c.after != nullptr ? c.after : c.before);
  struct stat st {};
  ASSERT_EQ(stat((dir / "client.cfg").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Mode 0600 is required because client.cfg holds
  // the proxy password as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The lambda puts the case name in place of an index, so that one case can be picked with
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Cases, DialogueTable, ::testing::ValuesIn(kDialogues),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) { return info.param.name; });

// Without a terminal (input from /dev/null) the dialogue ends instead of
// asking for ever.
TEST(Configure, EndsWhenInputIsNotATerminalAndEmpty) {
  vnxtest::TempDir dir;
  std::string out;
  // No driver is involved: the child reads /dev/null directly. If the dialogue kept asking,
  // timeout would stop it after 20 seconds and return 124, failing the status check.
  int status = vnxtest::Shell("timeout 20 env " + std::string(kChildVariable) + "='" + dir.path() + "' '" +
                                  SelfPath() + "' --gtest_filter=ConfigureChild.Run < /dev/null",
                              &out);
  EXPECT_EQ(status, 0) << out;
  // The first two questions accept an empty answer; the third is a choice with no stored value, so
  // the dialogue ends there. The output also holds gtest's own lines, hence a search and not a
  // comparison.
  EXPECT_NE(out.find("User Name? \nTeam Number? \nAsk before fetching/sending work (yes/no)? \n"
                     "Input ended without an answer; the configuration is not complete.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<<configure result -1>>"), std::string::npos) << out;
}

// Start-up with the real program: the piped answers switch the proxy on and
// end before its host is given. The dialogue cannot be completed, so the
// client must stop with status -1 (255) instead of asking again for ever.
TEST(Configure, StartupStopsWhenInputEndedAndSettingsStillFail) {
  const std::string program = VNX_BINARY_DIR "/vnx3";
  ASSERT_TRUE(vnxtest::FileExists(program)) << "build the vnx3 target first";
  vnxtest::TempDir dir;
  // Little-endian user ID 1, so LoadUserId succeeds and no server is needed. The explicit length
  // keeps the zero bytes, at which the literal would otherwise end.
  WriteFile(dir / "machinedependent.dat", std::string("\x01\0\0\0\0\0\0\0", 8));
  WriteFile(dir / "client.cfg", "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n");
  std::string out;
  // Three empty lines keep the name, team and asknet, "yes" switches the proxy on, and the input
  // ends at the proxy name. The status of a pipeline is that of its last command, here the
  // client's status passed on by timeout.
  int status = vnxtest::Shell("cd '" + dir.path() + "' && printf '\\n\\n\\nyes\\n' | timeout 20 '" + program +
                                  "' -config 2>&1",
                              &out);
  EXPECT_EQ(status, 255) << out;
  EXPECT_NE(out.find("Input ended without an answer; the configuration is not complete.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Bad proxy settings. Use vnx3 -config to reconfigure\n"), std::string::npos) << out;
  // The answer "yes" was saved, but no host key exists. That is the state in which LoadProxy fails
  // and prints the message checked above.
  EXPECT_EQ(ReadFile(dir / "client.cfg"),
            "[settings]\nusername=Ann\nteam=1\nasknet=no\nmachineid=1\n\n[http]\nactive=yes\n\n");
}

TEST(MatchAnswer, Choices) {
  const char* const yesNo[] = {"yes", "no"};
  const char* const types[] = {"no-pref", "vnx", "ruk"};
  const char* const priorities[] = {"idle", "low"};
  struct Case {
    const char* const* choices;
    uint32_t count;
    const char* defaultAnswer;
    const char* answer;
    int accepted;
    const char* result;
  };
  // "yessir" is accepted because it begins with the whole choice "yes", while "ye" is rejected
  // because it is longer than one character and does not. For the same reason "no" fails against
  // "no-pref" although "n" matches it. The default "yes please" is taken without being one of the
  // choices.
  const Case cases[] = {
      {yesNo, 2, nullptr, "Y", 1, "yes"},        {yesNo, 2, nullptr, "y", 1, "yes"},
      {yesNo, 2, nullptr, "yes", 1, "yes"},      {yesNo, 2, nullptr, "YES", 1, "yes"},
      {yesNo, 2, nullptr, "yessir", 1, "yes"},   {yesNo, 2, nullptr, "n", 1, "no"},
      {yesNo, 2, nullptr, "nope", 1, "no"},      {yesNo, 2, nullptr, "ye", 0, "ye"},
      {yesNo, 2, nullptr, "", 0, ""},            {yesNo, 2, nullptr, "x", 0, "x"},
      {yesNo, 2, "no", "", 1, "no"},             {yesNo, 2, "yes please", "", 1, "yes please"},
      {yesNo, 2, "no", "Y", 1, "yes"},           {types, 3, nullptr, "r", 1, "ruk"},
      {types, 3, nullptr, "V", 1, "vnx"},        {types, 3, nullptr, "n", 1, "no-pref"},
      {types, 3, nullptr, "NO-PREFERENCE", 1, "no-pref"},
      {types, 3, nullptr, "no", 0, "no"},        {priorities, 2, nullptr, "IDLE", 1, "idle"},
      {priorities, 2, nullptr, "l", 1, "low"},   {priorities, 2, nullptr, "lo", 0, "lo"},
  };
  for (const Case& c : cases) {
    // MatchAnswer writes into the buffer, so every case works on a copy of its own.
    char buffer[ANSWER_SIZE];
    std::snprintf(buffer, sizeof buffer, "%s", c.answer);
    EXPECT_EQ(MatchAnswer(c.defaultAnswer, buffer, sizeof buffer, c.choices, c.count), c.accepted) << c.answer;
    // In the rejected rows the expected text equals the answer, which checks that a rejection
    // leaves the buffer alone.
    EXPECT_STREQ(buffer, c.result) << c.answer;
  }

  // A default longer than the buffer is cut to fit, never overrun.
  char small[4] = "";
  // Four bytes leave room for three characters and the NUL, so "yes please" becomes "yes".
  EXPECT_EQ(MatchAnswer("yes please", small, sizeof small, yesNo, 2), 1);
  EXPECT_STREQ(small, "yes");
}

TEST(ClientTypeNames, BothWays) {
  struct Case {
    uint32_t type;
    const char* name;
  };
  // 0, 3 and 96 share one name, so only 0, 1 and 2 survive the way to a name and back.
  for (Case c : {Case{0, "no-pref"}, Case{1, "vnx"}, Case{2, "ruk"}, Case{3, "no-pref"}, Case{96, "no-pref"}}) {
    EXPECT_STREQ(ClientTypeName(c.type), c.name) << c.type;
  }
  struct Back {
    const char* name;
    uint16_t type;
  };
  // The comparison is exact: "RUK" gives 0 here although MatchAnswer would accept it. A typed
  // answer therefore has to be replaced by its matching choice before it is converted.
  for (Back b : {Back{"ruk", 2}, Back{"vnx", 1}, Back{"no-pref", 0}, Back{"RUK", 0}, Back{"vnxx", 0},
                 Back{"ru", 0}, Back{"", 0}}) {
    EXPECT_EQ(ClientTypeFromName(b.name), b.type) << b.name;
  }
  EXPECT_EQ(ClientTypeFromName(nullptr), 0u);
}

}  // namespace
