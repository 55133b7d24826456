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

Settings settings;

void ResetSettingsValues(Settings* s) {
  if (s == nullptr) return;
  s->asknet = 0;
  s->netActive = 1;
  s->corePriority = 0;
  s->cpuUsage = 100;
  s->assemblyAllowed = 1;
  s->honourDeadlines = 1;
  s->coreConfine = 1;
  s->coreFileLimitMiB = 0;
  s->clientType = 0;
  s->proxyAddress = 0;
  s->proxyPort = 0;
  std::memset(s->proxyUser, 0, sizeof s->proxyUser);
  std::memset(s->proxyPassword, 0, sizeof s->proxyPassword);
}

namespace {

// The build's servers (VNX_ASSIGN_SERVERS, defined for this file only).
#ifndef VNX_BUILD_ASSIGN1_HOST
#define VNX_BUILD_ASSIGN1_HOST ""
#define VNX_BUILD_ASSIGN1_PORT 0
#endif
#ifndef VNX_BUILD_ASSIGN2_HOST
#define VNX_BUILD_ASSIGN2_HOST ""
#define VNX_BUILD_ASSIGN2_PORT 0
#endif
static_assert(sizeof VNX_BUILD_ASSIGN1_HOST <= ASSIGN_HOST_SIZE);
static_assert(sizeof VNX_BUILD_ASSIGN2_HOST <= ASSIGN_HOST_SIZE);

struct AssignServer {
  const char* hostKey;
  const char* portKey;
  const char* buildHost;
  uint32_t buildPort;
  uint32_t defaultPort;
  char host[ASSIGN_HOST_SIZE];
  uint32_t port;
};

AssignServer assignServers[ASSIGN_SERVER_COUNT] = {
    {"assign1host", "assign1port", VNX_BUILD_ASSIGN1_HOST, VNX_BUILD_ASSIGN1_PORT, DEFAULT_ASSIGN1_PORT,
     VNX_BUILD_ASSIGN1_HOST, VNX_BUILD_ASSIGN1_PORT},
    {"assign2host", "assign2port", VNX_BUILD_ASSIGN2_HOST, VNX_BUILD_ASSIGN2_PORT, DEFAULT_ASSIGN2_PORT,
     VNX_BUILD_ASSIGN2_HOST, VNX_BUILD_ASSIGN2_PORT},
};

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

// True when text begins with the three characters "yes" (case-sensitive).
bool BeginsWithYes(const char* text) {
  return text != nullptr && v3StrCompare(text, "yes", 3) == 0;
}

// True when the first character is 'Y' or 'y'.
bool FirstIsY(const char* text) {
  return text != nullptr && (text[0] == 'Y' || text[0] == 'y');
}

// Reads the [servers] keys over the build's servers; a too long host or an
// unusable port keeps what the build gives (with a note, since a deployment
// meant something else). A host without a port of its own takes the build's
// port when the build names the same server, else the default port.
void LoadAssignServers() {
  for (AssignServer& server : assignServers) {
    v3StrCopy(server.host, server.buildHost, sizeof server.host);
    server.port = server.host[0] != '\0' ? server.buildPort : 0;
    const char* host = v3ConfigGet(&settings.settingsStore, "servers", server.hostKey);
    if (host != nullptr && host[0] != '\0') {
      if (v3StrCompare(host, server.buildHost, ASSIGN_HOST_SIZE) != 0) {
        if (v3StrCopy(server.host, host, sizeof server.host) == 0) {
          server.port = server.defaultPort;
        } else {
          v3StrCopy(server.host, server.buildHost, sizeof server.host);
          if (clientLog.verbosity >= LOG_PROGRESS)
            LogPrint("- Assignment server name in %s is too long; using %s\n", server.hostKey,
                     server.buildHost[0] != '\0' ? server.buildHost : "none");
        }
      }
    }
    const char* port = v3ConfigGet(&settings.settingsStore, "servers", server.portKey);
    if (port != nullptr) {
      uint32_t value = 0;
      if (v3ParseInt(&value, 4, 0, nullptr, port, 10) == 0 && value >= 1 && value <= 65535) {
        server.port = value;
      } else if (clientLog.verbosity >= LOG_PROGRESS) {
        LogPrint("- Bad assignment server port in %s; using %u\n", server.portKey,
                 server.host[0] != '\0' ? server.port : server.defaultPort);
      }
    }
    if (server.host[0] == '\0') server.port = 0;
  }
}

// Proxy part of the load (the proxy is switched on). Returns 0 or -1.
int LoadProxy() {
  const char* host = v3ConfigGet(&settings.settingsStore, "http", "host");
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

  const char* port = v3ConfigGet(&settings.settingsStore, "http", "port");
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

  const char* usepasswd = v3ConfigGet(&settings.settingsStore, "http", "usepasswd");
  if (usepasswd == nullptr) {
    v3ConfigSet(&settings.settingsStore, "http", "usepasswd", "no");
    SaveSettings();
    usepasswd = "no";
  }
  if (!BeginsWithYes(usepasswd)) {
    settings.proxyUser[0] = '\0';
    settings.proxyPassword[0] = '\0';
    return 0;
  }
  const char* name = v3ConfigGet(&settings.settingsStore, "http", "proxy_name");
  if (name == nullptr || name[0] == '\0') return 0;  // credentials stay as they were
  v3StrCopy(settings.proxyUser, name, sizeof settings.proxyUser);
  const char* password = v3ConfigGet(&settings.settingsStore, "http", "proxy_passwd");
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
  if (clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("- User ID not found locally\n");
    LogPrint("+ Requesting User ID from server\n");
  }
  char text[100] = {};
  if (getUserId == nullptr || getUserId(text) != 0) {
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

  if (BeginsWithYes(v3ConfigGet(&settings.settingsStore, "settings", "asknet"))) {
    settings.asknet = 1;
    settings.netActive = 0;
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Ask before connecting: Yes\n");
  } else {
    settings.asknet = 0;
    settings.netActive = 1;
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Ask before connecting: No\n");
  }

  settings.corePriority = SettingsDecimal(v3ConfigGet(&settings.settingsStore, "core", "priority"), 0);
  settings.cpuUsage = SettingsDecimal(v3ConfigGet(&settings.settingsStore, "core", "cpuusage"), 100);
  settings.assemblyAllowed = FirstIsY(v3ConfigGet(&settings.settingsStore, "core", "disableassembly")) ? 0 : 1;
  settings.honourDeadlines = FirstIsY(v3ConfigGet(&settings.settingsStore, "core", "ignoredeadlines")) ? 0 : 1;
  const char* confine = v3ConfigGet(&settings.settingsStore, "core", "confine");
  settings.coreConfine = confine && (confine[0] == 'N' || confine[0] == 'n') ? 0 : 1;
  const int32_t fileLimit = SettingsDecimal(v3ConfigGet(&settings.settingsStore, "core", "filelimit"), 0);
  settings.coreFileLimitMiB = fileLimit > 0 ? uint32_t(fileLimit) : 0;
  settings.clientType =
      static_cast<uint16_t>(SettingsDecimal(v3ConfigGet(&settings.settingsStore, "clienttype", "type"), 0));
  LoadAssignServers();

  settings.proxyAddress = 0;
  settings.proxyPort = 0;
  const char* active = v3ConfigGet(&settings.settingsStore, "http", "active");
  if (active == nullptr) {
    v3ConfigSet(&settings.settingsStore, "http", "active", "no");
    SaveSettings();
  } else if (BeginsWithYes(active)) {
    if (LoadProxy() != 0) return -1;
  }

  const char* username = v3ConfigGet(&settings.settingsStore, "settings", "username");
  if (username != nullptr && clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("- User name: %s", username);
    const char* team = v3ConfigGet(&settings.settingsStore, "settings", "team");
    if (team != nullptr)
      LogPrint(" (Team %s)\n", team);
    else
      LogPrint("\n");
  }

  if (LoadOrRequestUserId(getUserId) != 0) return -1;

  uint32_t id = 0;
  const char* machine = v3ConfigGet(&settings.settingsStore, "settings", "machineid");
  if (machine == nullptr || v3ParseInt(&id, 4, 0, nullptr, machine, 16) != 0 || id == 0 ||
      id > MAX_MACHINE_ID) {
    id = 1;
    v3ConfigSet(&settings.settingsStore, "settings", "machineid", "1");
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
  if (v3ConfigGet(&settings.settingsStore, "settings", "username") == nullptr) {
    v3ConfigSet(&settings.settingsStore, "settings", "username", "Anonymous");
    v3ConfigSet(&settings.settingsStore, "settings", "team", "0");
  }
  v3ConfigSet(&settings.settingsStore, "settings", "asknet", "no");
  v3ConfigSet(&settings.settingsStore, "http", "active", "no");
  v3ConfigSet(&settings.settingsStore, "http", "host", "localhost");
  v3ConfigSet(&settings.settingsStore, "http", "port", "8080");
  return SaveSettings();
}
