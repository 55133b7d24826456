// Interactive configuration: asks the identity, network and advanced
// questions on the console and writes the answers into client.cfg.
#include "config/configure.h"

#include <cstdlib>
#include <string>

#include "config/identity.h"
#include "config/settings.h"
#include "v3/format.h"
#include "v3/str.h"
#include "v3/terminal.h"

namespace {

constexpr const char* YES_NO[] = {"yes", "no"};
constexpr const char* CLIENT_TYPES[] = {"no-pref", "vnx", "ruk"};
constexpr const char* PRIORITIES[] = {"idle", "low"};
constexpr uint32_t PROMPT_SIZE = 256;
// For a choice whose answer is stored by its caller.
constexpr SettingKey kNoKey{nullptr, nullptr};

// The dialogue's state: whether standard input has ended, and whether a
// question could not be answered because of it.
struct Dialogue {
  bool inputEnded;
  bool stopped;
};

Dialogue dialogue{};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive: does text begin with prefix (over the prefix's length)?
bool BeginsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text == '\0' || LowerAscii(*text) != LowerAscii(*prefix)) return false;
  }
  return true;
}

// A copy of a stored value (the store's own text may move when keys are
// set); `present` says whether the key exists.
std::string Stored(SettingKey key, bool* present) {
  const char* value = SettingGet(key);
  *present = value != nullptr;
  return value != nullptr ? std::string(value) : std::string();
}

// Reads one answer line into answer (ANSWER_SIZE bytes). The end of input
// gives an empty answer and is remembered; returns true when this read met it.
bool ReadAnswer(char* answer, int echoMode) {
  answer[0] = '\0';
  if (v3ReadLine(answer, ANSWER_SIZE, echoMode) >= 0) return false;
  answer[0] = '\0';
  v3Print("\n");  // the prompt line ends where the answer would have
  dialogue.inputEnded = true;
  return true;
}

// Prints a prompt and reads a free-text answer; a non-empty answer is
// stored in the key, an empty one keeps what is there. Returns the
// length of the answer.
uint64_t AskText(const char* prompt, SettingKey key, int echoMode) {
  char answer[ANSWER_SIZE];
  v3Print("%.*s", static_cast<uint32_t>(v3StrLen(prompt)), prompt);
  ReadAnswer(answer, echoMode);
  if (answer[0] != '\0') SettingSet(key, answer);
  return v3StrLen(answer);
}

// Asks a choice question until an answer is accepted, and stores the
// accepted text in the key (unless it is kNoKey): the choice, or the whole default when the
// answer was empty. At the end of input with no default, stops the dialogue
// and returns -1; otherwise returns 0 with the stored text in `accepted`.
int AskChoice(const char* prompt, const char* defaultAnswer, const char* const* choices,
              uint32_t choiceCount, SettingKey key, std::string* accepted) {
  for (;;) {
    char answer[ANSWER_SIZE];
    v3Print("%.*s", static_cast<uint32_t>(v3StrLen(prompt)), prompt);
    bool ended = ReadAnswer(answer, 0);
    bool empty = answer[0] == '\0';
    if (MatchAnswer(defaultAnswer, answer, sizeof answer, choices, choiceCount)) {
      // An empty answer keeps the default whole, even one too long for the buffer.
      *accepted = (empty && defaultAnswer != nullptr) ? std::string(defaultAnswer) : std::string(answer);
      if (key.section != nullptr) SettingSet(key, accepted->c_str());
      return 0;
    }
    if (ended) {
      v3Print("Input ended without an answer; the configuration is not complete.\n");
      dialogue.stopped = true;
      return -1;
    }
  }
}

// Builds the prompt of a question whose text depends on whether the key is
// stored: storedFormat filled with the stored value, else absentPrompt.
// Returns the stored value ("" when absent) and sets present.
std::string StoredPrompt(char (&prompt)[PROMPT_SIZE], const char* storedFormat,
                         const char* absentPrompt, SettingKey key,
                         bool* present) {
  std::string stored = Stored(key, present);
  if (*present)
    v3PrintBuf(prompt, sizeof prompt, storedFormat, stored.c_str());
  else
    v3PrintBuf(prompt, sizeof prompt, "%.255s", absentPrompt);
  return stored;
}

// A yes/no question: with the key stored, storedFormat shows its value and
// the value is the default; with the key absent, absentPrompt is shown and
// absentDefault (or none) applies.
int AskYesNo(const char* storedFormat, const char* absentPrompt, const char* absentDefault,
             SettingKey key, std::string* accepted) {
  bool present = false;
  char prompt[PROMPT_SIZE];
  std::string stored = StoredPrompt(prompt, storedFormat, absentPrompt, key, &present);
  return AskChoice(prompt, present ? stored.c_str() : absentDefault, YES_NO, 2, key,
                   accepted);
}

// Free text with a stored and an absent prompt form.
uint64_t AskTextStored(const char* storedFormat, const char* absentPrompt, SettingKey key) {
  bool present = false;
  char prompt[PROMPT_SIZE];
  StoredPrompt(prompt, storedFormat, absentPrompt, key, &present);
  return AskText(prompt, key, 0);
}

bool BeginsWith(const char* text, const char* prefix) {
  return text != nullptr && v3StrCompare(text, prefix, v3StrLen(prefix)) == 0;
}

void ConfigureIdentity() {
  AskTextStored("User name [%.63s]? ", "User Name? ", KEY_USERNAME);
  AskTextStored("Team Number[%.63s]? ", "Team Number? ", KEY_TEAM);
  SaveSettings();
}

// Returns 0, or -1 when the dialogue stopped for lack of input.
int ConfigureNetwork() {
  std::string accepted;
  if (AskYesNo("Ask before fetching/sending work [%.5s] (yes/no)? ",
               "Ask before fetching/sending work (yes/no)? ", nullptr, KEY_ASKNET,
               &accepted) != 0)
    return -1;
  if (AskYesNo("Use proxy [%.63s] (yes/no)? ", "Use proxy (yes/no)? ", nullptr, KEY_PROXY_ACTIVE,
               &accepted) != 0)
    return -1;
  if (!BeginsWith(accepted.c_str(), "yes")) {
    SaveSettings();
    return 0;
  }
  AskTextStored("Proxy Name [%.63s]? ", "Proxy Name? ", KEY_PROXY_HOST);
  AskTextStored("Proxy Port [%.63s]? ", "Proxy Port? ", KEY_PROXY_PORT);
  if (AskYesNo("Use username & password with proxy [%.63s]? ",
               "Use username & password with proxy (yes/no)? ", nullptr, KEY_PROXY_USEPASSWD,
               &accepted) != 0)
    return -1;
  if (!BeginsWith(accepted.c_str(), "y")) {
    SaveSettings();
    return 0;
  }
  bool userStored = false;
  Stored(KEY_PROXY_NAME, &userStored);
  uint64_t userAnswer = AskTextStored("Proxy Username [%.63s]? ", "Proxy Username? ", 
                                      KEY_PROXY_NAME);
  if (userAnswer > 0 || userStored) {
    char password[ANSWER_SIZE];
    v3Print("Proxy Password? ");
    ReadAnswer(password, V3_LINE_NOECHO);
    bool passwordStored = false;
    Stored(KEY_PROXY_PASSWD, &passwordStored);
    // An empty answer keeps a stored password, as every other question keeps
    // its stored value; with none stored it records an empty one.
    if (password[0] != '\0' || !passwordStored)
      SettingSet(KEY_PROXY_PASSWD, password);
    for (char& c : password) c = '\0';
  } else {
    SettingSet(KEY_PROXY_PASSWD, "");
  }
  SaveSettings();
  return 0;
}

// Returns 0, or -1 when the dialogue stopped for lack of input.
int ConfigureAdvanced() {
  std::string accepted;
  if (AskChoice("Change advanced options [no] (yes/no)? ", "no", YES_NO, 2, kNoKey,
                &accepted) != 0)
    return -1;
  if (accepted != "yes") return 0;

  char prompt[PROMPT_SIZE];
  char number[16];
  bool present = false;
  std::string stored = Stored(KEY_CLIENT_TYPE, &present);
  const char* shown = present ? ClientTypeName(static_cast<uint32_t>(SettingsDecimal(stored.c_str(), 0)))
                              : "no-pref";
  if (present)
    v3PrintBuf(prompt, sizeof prompt, "Client Type [%.63s] (no-pref/vnx/ruk)? ", shown);
  else
    v3PrintBuf(prompt, sizeof prompt, "Core Type [no-pref] (no-pref/vnx/ruk)? ");
  if (AskChoice(prompt, shown, CLIENT_TYPES, 3, kNoKey, &accepted) != 0) return -1;
  v3PrintBuf(number, sizeof number, "%i", static_cast<int32_t>(ClientTypeFromName(accepted.c_str())));
  SettingSet(KEY_CLIENT_TYPE, number);

  stored = Stored(KEY_PRIORITY, &present);
  shown = (present && SettingsDecimal(stored.c_str(), 0) != 0) ? "low" : "idle";
  v3PrintBuf(prompt, sizeof prompt, "Core Priority [%.63s] (idle/low)? ", shown);
  if (AskChoice(prompt, shown, PRIORITIES, 2, kNoKey, &accepted) != 0) return -1;
  SettingSet(KEY_PRIORITY, accepted == "low" ? "96" : "0");

  if (AskYesNo("Disable highly optimized assembly code [%.5s] (no/yes)? ",
               "Disable highly optimized assembly code [no] (no/yes)? ", "no", 
               KEY_DISABLE_ASSEMBLY, &accepted) != 0)
    return -1;
  if (AskYesNo("Ignore deadline information (mainly useful if\n system clock frequently has "
               "errors)? [%.5s] (no/yes)? ",
               "Ignore deadline information (mainly useful if\n system clock frequently has "
               "errors)? [no] (no/yes)? ",
               "no", KEY_IGNORE_DEADLINES, &accepted) != 0)
    return -1;

  stored = Stored(KEY_MACHINE_ID, &present);
  if (present)
    v3PrintBuf(prompt, sizeof prompt, "Machine ID (1-%u) [%.63s]? ", MAX_MACHINE_ID, stored.c_str());
  else
    v3PrintBuf(prompt, sizeof prompt, "Machine ID (1-%u) [1]? ", MAX_MACHINE_ID);
  char answer[ANSWER_SIZE];
  v3Print("%.*s", static_cast<uint32_t>(v3StrLen(prompt)), prompt);
  ReadAnswer(answer, 0);
  if (answer[0] != '\0') {
    // Only a whole decimal number from 1 to the maximum is kept as typed.
    uint32_t id = 0;
    const char* end = nullptr;
    bool valid = v3ParseInt(&id, 4, 0, &end, answer, 10) == 0 && *end == '\0' && id >= 1 &&
                 id <= MAX_MACHINE_ID;
    SettingSet(KEY_MACHINE_ID, valid ? answer : "1");
  }
  SaveSettings();
  return 0;
}

// Reads one "host" or "host:port" answer into the two keys, asking again
// after an answer that is neither. An empty answer stores nothing and is
// accepted when `optional`; otherwise it says why and asks again, until the
// input ends. Returns 1 when a server was stored, 0 when none was.
int AskServer(const char* prompt, SettingKey hostKey, SettingKey portKey, bool optional) {
  for (;;) {
    char answer[ANSWER_SIZE];
    v3Print("%.*s", static_cast<uint32_t>(v3StrLen(prompt)), prompt);
    bool ended = ReadAnswer(answer, 0);
    if (answer[0] == '\0') {
      if (optional || ended) return 0;
      v3Print("The client cannot connect without a primary assignment server; give one to go on.\n");
      continue;
    }
    std::string text(answer);
    std::string host = text, port;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    uint32_t value = 0;
    const char* end = nullptr;
    bool portValid = colon == std::string::npos ||
                     (v3ParseInt(&value, 4, 0, &end, port.c_str(), 10) == 0 && end != nullptr &&
                      *end == '\0' && value >= 1 && value <= 65535);
    bool hostValid = !host.empty() && host.find_first_of(" \t") == std::string::npos;
    if (hostValid && portValid) {
      SettingSet(hostKey, host.c_str());
      if (colon != std::string::npos) SettingSet(portKey, port.c_str());
      return 1;
    }
    v3Print("Give a host name or address, and a port after a colon, e.g. 192.0.2.1:8080.\n");
    if (ended) return 0;
  }
}

// The assignment servers, asked only when neither client.cfg nor the build
// names a primary: without one the client cannot start. The primary is
// asked until one is given (or the input ends); then the secondary, which
// may be left empty, unless client.cfg or the build names one.
void ConfigureServer() {
  bool present = false;
  std::string stored = Stored(KEY_ASSIGN1_HOST, &present);
  if (!stored.empty() || BuildAssignServerHost(0)[0] != '\0') return;
  if (AskServer("Primary assignment server (host:port)? ", KEY_ASSIGN1_HOST, KEY_ASSIGN1_PORT, false) == 0) return;
  SaveSettings();
  stored = Stored(KEY_ASSIGN2_HOST, &present);
  if (!stored.empty() || BuildAssignServerHost(1)[0] != '\0') return;
  if (AskServer("Secondary assignment server (host:port, empty for none)? ", KEY_ASSIGN2_HOST, KEY_ASSIGN2_PORT,
                true) != 0)
    SaveSettings();
}

}  // namespace

int MatchAnswer(const char* defaultAnswer, char* answer, uint64_t answerSize,
                const char* const* choices, uint32_t choiceCount) {
  if (answer == nullptr || answerSize == 0) return 0;
  if (defaultAnswer != nullptr && answer[0] == '\0') {
    uint64_t i = 0;
    for (; i + 1 < answerSize && defaultAnswer[i] != '\0'; ++i) answer[i] = defaultAnswer[i];
    answer[i] = '\0';
    return 1;
  }
  uint64_t length = v3StrLen(answer);
  for (uint32_t i = 0; i < choiceCount; ++i) {
    const char* choice = choices[i];
    if (choice == nullptr || choice[0] == '\0') continue;
    bool match = (length == 1 && LowerAscii(answer[0]) == choice[0]) ||
                 (length > 1 && BeginsWithNoCase(answer, choice));
    if (match && v3StrCopy(answer, choice, answerSize) == 0) return 1;
  }
  return 0;
}

const char* ClientTypeName(uint32_t type) {
  switch (type) {
    case 1: return "vnx";
    case 2: return "ruk";
    default: return "no-pref";
  }
}

uint16_t ClientTypeFromName(const char* name) {
  if (name == nullptr) return 0;
  if (v3StrCompare(name, "ruk", 4) == 0) return 2;
  if (v3StrCompare(name, "vnx", 4) == 0) return 1;
  return 0;
}

int Configure() {
  dialogue = Dialogue{};
  v3ConfigLoad(&settings.settingsStore, SETTINGS_FILE);
  ConfigureIdentity();
  if (ConfigureNetwork() == 0) ConfigureAdvanced();
  if (!dialogue.stopped) ConfigureServer();
  if (dialogue.stopped) SaveSettings();  // keep what was answered before the input ended
  std::srand(static_cast<unsigned>(identity.userId & 0xFFFFFFFFu));
  v3ConfigLoad(&settings.settingsStore, SETTINGS_FILE);
  return dialogue.inputEnded ? CONFIGURE_INPUT_ENDED : 0;
}
