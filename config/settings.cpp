// Client settings: loads client.cfg into the process-wide store, derives the
// process values from it, repairs what is missing and writes the defaults.
#include "config/settings.h"

#include <cstring>

#include <cstdlib>

#include "client/log.h"
#include "client/options.h"
#include "config/identity.h"
#include "v3/format.h"
#include "v3/net/socket.h"
#include "v3/str.h"

namespace {

// How a row's text becomes its field.
enum SettingParser : uint8_t {
  PARSE_OWN,         // read by code of its own (identity, proxy, servers, counts): no field here
  PARSE_YES_PREFIX,  // 1 when the text begins with "yes" (case-sensitive), else 0
  PARSE_Y_CLEARS,    // 0 when the first character is 'Y' or 'y', else 1
  PARSE_N_CLEARS,    // 0 when the first character is 'N' or 'n', else 1
  PARSE_DECIMAL,     // SettingsDecimal; the default when absent
  PARSE_AMOUNT,      // SettingsDecimal of a count or size; absent, negative or no digits: the default
  PARSE_TEXT,        // copied when it fits the field, else the default
};

// One key of client.cfg. The field is the member the parser writes (the one
// of matching type); a PARSE_OWN row has none.
struct SettingRow {
  SettingKey key;
  SettingParser parser;
  int32_t number;    // the default of a numeric field
  const char* text;  // the default of a text field
  uint32_t Settings::*u32;
  int32_t Settings::*i32;
  uint16_t Settings::*u16;
  char (Settings::*chars)[CORE_USER_SIZE];
};

constexpr SettingRow Own(SettingKey key) { return {key, PARSE_OWN, 0, nullptr, nullptr, nullptr, nullptr, nullptr}; }
constexpr SettingRow U32(SettingKey key, SettingParser parser, int32_t number, uint32_t Settings::*field) {
  return {key, parser, number, nullptr, field, nullptr, nullptr, nullptr};
}
constexpr SettingRow I32(SettingKey key, int32_t number, int32_t Settings::*field) {
  return {key, PARSE_DECIMAL, number, nullptr, nullptr, field, nullptr, nullptr};
}
constexpr SettingRow U16(SettingKey key, int32_t number, uint16_t Settings::*field) {
  return {key, PARSE_DECIMAL, number, nullptr, nullptr, nullptr, field, nullptr};
}
constexpr SettingRow Text(SettingKey key, const char* text, char (Settings::*field)[CORE_USER_SIZE]) {
  return {key, PARSE_TEXT, 0, text, nullptr, nullptr, nullptr, field};
}

// Every key the client knows, each with its default written once here.
constexpr SettingRow kSettingRows[] = {
    Own(KEY_USERNAME),
    Own(KEY_TEAM),
    U32(KEY_ASKNET, PARSE_YES_PREFIX, 0, &Settings::asknet),
    Own(KEY_MACHINE_ID),
    Own(KEY_LOCAL),
    Own(KEY_PROXY_ACTIVE),
    Own(KEY_PROXY_HOST),
    Own(KEY_PROXY_PORT),
    Own(KEY_PROXY_USEPASSWD),
    Own(KEY_PROXY_NAME),
    Own(KEY_PROXY_PASSWD),
    I32(KEY_PRIORITY, 0, &Settings::corePriority),
    I32(KEY_CPU_USAGE, 100, &Settings::cpuUsage),
    U32(KEY_DISABLE_ASSEMBLY, PARSE_Y_CLEARS, 1, &Settings::assemblyAllowed),
    U32(KEY_IGNORE_DEADLINES, PARSE_Y_CLEARS, 1, &Settings::honourDeadlines),
    U32(KEY_CONFINE, PARSE_N_CLEARS, 1, &Settings::coreConfine),
    U32(KEY_FILE_LIMIT, PARSE_AMOUNT, 0, &Settings::coreFileLimitMiB),
    Text(KEY_CORE_USER, "", &Settings::coreUser),
    U32(KEY_CORE_MEMORY, PARSE_AMOUNT, 2048, &Settings::coreMemoryMiB),
    U32(KEY_CORE_PROCESSES, PARSE_AMOUNT, 64, &Settings::coreProcesses),
    U32(KEY_CORE_OPEN_FILES, PARSE_AMOUNT, 256, &Settings::coreOpenFiles),
    U32(KEY_CORE_WORK_SIZE, PARSE_AMOUNT, 4096, &Settings::coreWorkSizeMiB),
    U32(KEY_CORE_OUTPUT_SIZE, PARSE_AMOUNT, 16, &Settings::coreOutputSizeMiB),
    U16(KEY_CLIENT_TYPE, 0, &Settings::clientType),
    Own(KEY_ASSIGN1_HOST),
    Own(KEY_ASSIGN1_PORT),
    Own(KEY_ASSIGN2_HOST),
    Own(KEY_ASSIGN2_PORT),
};

constexpr bool SameText(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

constexpr bool IsPrefix(const char* prefix, const char* text) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*prefix != *text) return false;
  }
  return true;
}

// The engine finds a key by the first stored name that begins with it
// (case-sensitive), so a key that is a prefix of another in its section
// (or the same key twice) would read the other's value.
constexpr bool NoKeyIsAPrefixOfAnother(const SettingRow* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (rows[i].key.key[0] == '\0') return false;
    for (uint32_t j = 0; j < count; ++j) {
      if (i != j && SameText(rows[i].key.section, rows[j].key.section) &&
          IsPrefix(rows[i].key.key, rows[j].key.key))
        return false;
    }
  }
  return true;
}

// Each parsed row writes exactly one field of its type, and only PARSE_OWN
// rows have none.
constexpr bool EachRowHasItsField(const SettingRow* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const SettingRow& r = rows[i];
    int fields = (r.u32 != nullptr) + (r.i32 != nullptr) + (r.u16 != nullptr) + (r.chars != nullptr);
    if (r.parser == PARSE_OWN ? fields != 0 : fields != 1) return false;
    if ((r.parser == PARSE_TEXT) != (r.chars != nullptr) || (r.parser == PARSE_TEXT && r.text == nullptr)) return false;
    if (r.parser != PARSE_DECIMAL && (r.i32 != nullptr || r.u16 != nullptr)) return false;
  }
  return true;
}

constexpr uint32_t kSettingRowCount = sizeof kSettingRows / sizeof kSettingRows[0];
static_assert(NoKeyIsAPrefixOfAnother(kSettingRows, kSettingRowCount),
              "a key of client.cfg is a prefix of another in its section (or named twice)");
static_assert(EachRowHasItsField(kSettingRows, kSettingRowCount), "a settings row's parser and field disagree");
// The check itself catches the trap.
constexpr SettingRow kTrap[] = {Own(KEY_PROXY_PORT), Own(SettingKey{"http", "portable"})};
static_assert(!NoKeyIsAPrefixOfAnother(kTrap, 2));

// True when text begins with the three characters "yes" (case-sensitive).
bool BeginsWithYes(const char* text) {
  return text != nullptr && v3StrCompare(text, "yes", 3) == 0;
}

void SetDefault(Settings* s, const SettingRow& row) {
  if (row.u32 != nullptr) s->*row.u32 = static_cast<uint32_t>(row.number);
  if (row.i32 != nullptr) s->*row.i32 = row.number;
  if (row.u16 != nullptr) s->*row.u16 = static_cast<uint16_t>(row.number);
  if (row.chars != nullptr) v3StrCopy(s->*row.chars, row.text, CORE_USER_SIZE);
}

bool FirstIs(const char* text, char upper) {
  return text != nullptr && (text[0] == upper || text[0] == static_cast<char>(upper - 'A' + 'a'));
}

// Reads one row's text (null when absent) into its field.
void ParseRow(Settings* s, const SettingRow& row, const char* text) {
  switch (row.parser) {
    case PARSE_OWN:
      return;
    case PARSE_YES_PREFIX:
      s->*row.u32 = BeginsWithYes(text) ? 1 : 0;
      return;
    case PARSE_Y_CLEARS:
      s->*row.u32 = FirstIs(text, 'Y') ? 0 : 1;
      return;
    case PARSE_N_CLEARS:
      s->*row.u32 = FirstIs(text, 'N') ? 0 : 1;
      return;
    case PARSE_DECIMAL: {
      const int32_t value = SettingsDecimal(text, row.number);
      if (row.i32 != nullptr) s->*row.i32 = value;
      if (row.u16 != nullptr) s->*row.u16 = static_cast<uint16_t>(value);
      return;
    }
    case PARSE_AMOUNT: {
      bool digits = false;
      if (text != nullptr) {
        const char* p = text;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (*p == '+' || *p == '-') ++p;
        digits = *p >= '0' && *p <= '9';
      }
      const int32_t value = digits ? SettingsDecimal(text, row.number) : row.number;
      s->*row.u32 = static_cast<uint32_t>(value >= 0 ? value : row.number);
      return;
    }
    case PARSE_TEXT:
      if (text == nullptr || v3StrCopy(s->*row.chars, text, CORE_USER_SIZE) != 0) {
        if (text != nullptr && clientLog.verbosity >= LOG_PROGRESS)
          LogPrint("- [%s] %s is longer than %u characters; using \"%s\"\n", row.key.section, row.key.key,
                   CORE_USER_SIZE - 1, row.text);
        v3StrCopy(s->*row.chars, row.text, CORE_USER_SIZE);
      }
      return;
  }
}

}  // namespace

// Turns the text of client.cfg into the process values in settings and identity. LoadSettings
// drives the work: it reloads the store, derives the plain values, then the assignment servers,
// the proxy, the user ID and the machine ID, and last seeds rand. The servers must be settled
// before the user ID, because a missing ID is requested from them. Some missing or unusable keys
// are written back with a default and saved at once. A failed load returns -1 and leaves its kind
// and text for the LoadSettingsProblem functions. DefaultSettings only edits and saves the file's
// contents and derives nothing.
Settings settings;

Settings::Settings() { ResetSettingsValues(this); }

void ResetSettingsValues(Settings* s) {
  if (s == nullptr) return;
  for (const SettingRow& row : kSettingRows) SetDefault(s, row);
  s->netActive = s->asknet != 0 ? 0 : 1;
  s->proxyAddress = 0;
  s->proxyPort = 0;
  std::memset(s->proxyUser, 0, sizeof s->proxyUser);
  std::memset(s->proxyPassword, 0, sizeof s->proxyPassword);
}

const char* SettingGet(SettingKey key) { return v3ConfigGet(&settings.settingsStore, key.section, key.key); }

int SettingSet(SettingKey key, const char* value) {
  return v3ConfigSet(&settings.settingsStore, key.section, key.key, value);
}

uint32_t SettingKeyCount() { return kSettingRowCount; }

SettingKey SettingKeyAt(uint32_t index) {
  return index < kSettingRowCount ? kSettingRows[index].key : SettingKey{nullptr, nullptr};
}

namespace {


// The build's servers (VNX_ASSIGN_SERVERS, defined for this file only).
#ifndef VNX_BUILD_ASSIGN1_HOST
#define VNX_BUILD_ASSIGN1_HOST ""
// The port falls back only together with the host, so a build that defines a host must define its
// port as well or this file does not compile.
#define VNX_BUILD_ASSIGN1_PORT 0
#endif
#ifndef VNX_BUILD_ASSIGN2_HOST
#define VNX_BUILD_ASSIGN2_HOST ""
#define VNX_BUILD_ASSIGN2_PORT 0
#endif
// sizeof counts the terminating NUL, so a build name may have at most ASSIGN_HOST_SIZE - 1
// characters. This is why the copies from buildHost below need no check of their result.
static_assert(sizeof VNX_BUILD_ASSIGN1_HOST <= ASSIGN_HOST_SIZE);
static_assert(sizeof VNX_BUILD_ASSIGN2_HOST <= ASSIGN_HOST_SIZE);

struct AssignServer {
  SettingKey hostKey;
  SettingKey portKey;
  const char* buildHost;
  uint32_t buildPort;
  uint32_t defaultPort;
  char host[ASSIGN_HOST_SIZE];
  uint32_t port;
};

AssignServer assignServers[ASSIGN_SERVER_COUNT] = {
    {KEY_ASSIGN1_HOST, KEY_ASSIGN1_PORT, VNX_BUILD_ASSIGN1_HOST, VNX_BUILD_ASSIGN1_PORT, DEFAULT_ASSIGN1_PORT,
     VNX_BUILD_ASSIGN1_HOST, VNX_BUILD_ASSIGN1_PORT},
    {KEY_ASSIGN2_HOST, KEY_ASSIGN2_PORT, VNX_BUILD_ASSIGN2_HOST, VNX_BUILD_ASSIGN2_PORT, DEFAULT_ASSIGN2_PORT,
     VNX_BUILD_ASSIGN2_HOST, VNX_BUILD_ASSIGN2_PORT},
};

// The text is a string constant at every SetProblem call, so the pointer handed out by
// LoadSettingsProblem stays valid and is not to be freed.
const char* loadProblem = "";
SettingsProblem loadProblemKind = SETTINGS_LOADED;
constexpr const char kNoUserId[] =
    "no user ID is stored and none could be obtained from the assignment servers";

constexpr const char kNoServer[] =
    "no assignment server is named: set assign1host (and assign1port) under [servers] in "
    "client.cfg, see configuration.md in the guides (docs/ in the sources, /usr/share/doc/vornex when installed)";

void SetProblem(SettingsProblem kind, const char* text) {
  loadProblemKind = kind;
  loadProblem = text;
}

// Reads the [servers] keys over the build's servers; a too long host or an
// unusable port keeps what the build gives (with a note, since a deployment
// meant something else). A host without a port of its own takes the build's
// port when the build names the same server, else the default port.
void LoadAssignServers() {
  for (AssignServer& server : assignServers) {
    v3StrCopy(server.host, server.buildHost, sizeof server.host);
    server.port = server.host[0] != '\0' ? server.buildPort : 0;
    const char* host = SettingGet(server.hostKey);
    if (host != nullptr && host[0] != '\0') {
      if (v3StrCompare(host, server.buildHost, ASSIGN_HOST_SIZE) != 0) {
        if (v3StrCopy(server.host, host, sizeof server.host) == 0) {
          server.port = server.defaultPort;
        } else {
          v3StrCopy(server.host, server.buildHost, sizeof server.host);
          if (clientLog.verbosity >= LOG_PROGRESS)
            LogPrint("- Assignment server name in %s is too long; using %s\n", server.hostKey.key,
                     server.buildHost[0] != '\0' ? server.buildHost : "none");
        }
      }
    }
    const char* port = SettingGet(server.portKey);
    if (port != nullptr) {
      uint32_t value = 0;
      if (v3ParseInt(&value, 4, 0, nullptr, port, 10) == 0 && value >= 1 && value <= 65535) {
        server.port = value;
      } else if (clientLog.verbosity >= LOG_PROGRESS) {
        LogPrint("- Bad assignment server port in %s; using %u\n", server.portKey.key,
                 server.host[0] != '\0' ? server.port : server.defaultPort);
      }
    }
    if (server.host[0] == '\0') server.port = 0;
  }
}

// Proxy part of the load (the proxy is switched on). Returns 0 or -1.
int LoadProxy() {
  const char* host = SettingGet(KEY_PROXY_HOST);
  if (host == nullptr) {
    if (clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("Bad proxy settings. Use %.30s -config to reconfigure\n", runOptions.programName);
    SetProblem(SETTINGS_BAD_PROXY, "the proxy is switched on but [http] host is missing");
    return -1;
  }
  uint32_t address = 0;
  if (v3NetResolve(&address, 1, host) != 1) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Failed to resolve hostname for proxy. Will connect directly.\n");
    address = 0;
  }
  settings.proxyAddress = address;
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Proxy: %s", host);

  const char* port = SettingGet(KEY_PROXY_PORT);
  if (port == nullptr) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Bad proxy settings. Please reconfigure\n");
    settings.proxyPort = 0;
    SetProblem(SETTINGS_BAD_PROXY, "the proxy is switched on but [http] port is missing");
    return -1;
  }
  uint32_t portValue = 0;
  v3ParseInt(&portValue, 4, 0, nullptr, port, 10);
  settings.proxyPort = static_cast<uint16_t>(portValue & 0xFFFF);
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint(":%u\n", static_cast<unsigned>(settings.proxyPort));

  const char* usepasswd = SettingGet(KEY_PROXY_USEPASSWD);
  if (usepasswd == nullptr) {
    SettingSet(KEY_PROXY_USEPASSWD, "no");
    SaveSettings();
    usepasswd = "no";
  }
  if (!BeginsWithYes(usepasswd)) {
    settings.proxyUser[0] = '\0';
    settings.proxyPassword[0] = '\0';
    return 0;
  }
  const char* name = SettingGet(KEY_PROXY_NAME);
  if (name == nullptr || name[0] == '\0') return 0;  // credentials stay as they were
  v3StrCopy(settings.proxyUser, name, sizeof settings.proxyUser);
  const char* password = SettingGet(KEY_PROXY_PASSWD);
  if (password == nullptr || password[0] == '\0') {
    settings.proxyUser[0] = '\0';
    settings.proxyPassword[0] = '\0';
    return 0;
  }
  v3StrCopy(settings.proxyPassword, password, sizeof settings.proxyPassword);
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Proxy password enabled\n");
  return 0;
}

// Reads the stored user ID or obtains and stores a new one. Returns 0 or -1.
int LoadOrRequestUserId(UserIdRequest getUserId) {
  if (LoadUserId() == 0) {
    char text[32];
    v3PrintBuf(text, sizeof text, "%Y", identity.userId);
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- User ID = %s\n", text);
    return 0;
  }
  // Without a primary server there is nobody to ask; a placeholder name
  // would only send a name query off the machine.
  if (AssignServerHost(0)[0] == '\0') {
    SetProblem(SETTINGS_NO_SERVER, kNoServer);
    return -1;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- User ID not found locally\n");
  // A run that needs no user ID passes no request: nothing is asked.
  if (getUserId == nullptr) {
    SetProblem(SETTINGS_NO_USER_ID, kNoUserId);
    return -1;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Requesting User ID from server\n");
  char text[100] = {};
  if (getUserId(text) != 0) {
    if (clientLog.verbosity >= LOG_DETAIL) LogPrint("- Fatal: Could not get new user ID\n");
    SetProblem(SETTINGS_NO_USER_ID, kNoUserId);
    return -1;
  }
  if (clientLog.verbosity >= LOG_DETAIL) LogPrint("- Received User ID = %s\n", text);
  uint64_t id = 0;
  if (v3ParseInt(&id, 8, 0, nullptr, text, 16) == 0) identity.userId = id;
  if (StoreUserId() != 0 && clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Warning: Could not save user ID\n");
  return 0;
}

}  // namespace

const char* AssignServerHost(uint32_t index) {
  // Null means only a bad index; a server without a name gives an empty string. The pointer leads
  // into the table, whose text the next LoadSettings rewrites.
  if (index >= ASSIGN_SERVER_COUNT) return nullptr;
  return assignServers[index].host;
}

uint32_t AssignServerPort(uint32_t index) {
  if (index >= ASSIGN_SERVER_COUNT) return 0;
  return assignServers[index].port;
}

const char* BuildAssignServerHost(uint32_t index) {
  if (index >= ASSIGN_SERVER_COUNT) return nullptr;
  return assignServers[index].buildHost;
}

uint32_t BuildAssignServerPort(uint32_t index) {
  if (index >= ASSIGN_SERVER_COUNT) return 0;
  return assignServers[index].buildPort;
}

int32_t SettingsDecimal(const char* text, int32_t absent) {
  if (text == nullptr) return absent;
  // The wide type lets large values be cut to the range: "3000000000" gives INT32_MAX. Text after
  // the digits is ignored, so "12abc" gives 12, and text without digits gives 0, not absent.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* LoadSettingsProblem() { return loadProblem; }

SettingsProblem LoadSettingsProblemKind() { return loadProblemKind; }

const char* NoAssignServerProblem() { return kNoServer; }

bool LoadSettingsLackedOnlyUserId() { return loadProblemKind == SETTINGS_NO_USER_ID; }

int SaveSettings() { return v3ConfigSave(&settings.settingsStore, SETTINGS_FILE); }

int LoadSettings(UserIdRequest getUserId) {
  SetProblem(SETTINGS_LOADED, "");
  // The store is loaded again from scratch; its old text is released first.
  v3ConfigFree(&settings.settingsStore);
  if (v3ConfigLoad(&settings.settingsStore, SETTINGS_FILE) != 0) {
    SetProblem(SETTINGS_NO_FILE, "client.cfg is missing, empty or unreadable");
    return -1;
  }

  for (const SettingRow& row : kSettingRows) ParseRow(&settings, row, SettingGet(row.key));
  settings.netActive = settings.asknet != 0 ? 0 : 1;
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Ask before connecting: %s\n", settings.asknet != 0 ? "Yes" : "No");
  LoadAssignServers();

  settings.proxyAddress = 0;
  settings.proxyPort = 0;
  const char* active = SettingGet(KEY_PROXY_ACTIVE);
  if (active == nullptr) {
    SettingSet(KEY_PROXY_ACTIVE, "no");
    SaveSettings();
  } else if (BeginsWithYes(active)) {
    if (LoadProxy() != 0) return -1;
  }

  const char* username = SettingGet(KEY_USERNAME);
  if (username != nullptr && clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("- User name: %s", username);
    const char* team = SettingGet(KEY_TEAM);
    if (team != nullptr)
      LogPrint(" (Team %s)\n", team);
    else
      LogPrint("\n");
  }

  if (LoadOrRequestUserId(getUserId) != 0) return -1;

  uint32_t id = 0;
  const char* machine = SettingGet(KEY_MACHINE_ID);
  if (machine == nullptr || v3ParseInt(&id, 4, 0, nullptr, machine, 16) != 0 || id == 0 ||
      id > MAX_MACHINE_ID) {
    id = 1;
    SettingSet(KEY_MACHINE_ID, "1");
    SaveSettings();
  }
  identity.machineId = id;
  if (clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("- Machine ID: %u\n", identity.machineId);
    LogPrint("\n");
  }

  std::srand(static_cast<unsigned>(identity.userId & 0xFFFFFFFFu));
  return 0;
}

int DefaultSettings() {
  v3ConfigFree(&settings.settingsStore);
  if (v3ConfigLoad(&settings.settingsStore, SETTINGS_FILE) != 0) v3ConfigFree(&settings.settingsStore);
  if (SettingGet(KEY_USERNAME) == nullptr) {
    SettingSet(KEY_USERNAME, "Anonymous");
    SettingSet(KEY_TEAM, "0");
  }
  SettingSet(KEY_ASKNET, "no");
  SettingSet(KEY_PROXY_ACTIVE, "no");
  SettingSet(KEY_PROXY_HOST, "localhost");
  SettingSet(KEY_PROXY_PORT, "8080");
  return SaveSettings();
}
