// Client settings: the process-wide copy of client.cfg (`settingsStore`) and
// the values derived from it when the settings are loaded at start-up.
//
// Every key the client knows is one row of the settings table in
// settings.cpp (section, key, parser, default, field); its name is exported
// below as a SettingKey, and no other file spells a key name. The engine
// matches key names by prefix, so no key name may be a prefix of another in
// its section: settings.cpp checks that over the table at compile time.
//
// client.cfg holds the proxy password: it is written with permission bits
// 0600 and no console or log line ever shows the password.
#pragma once

#include <atomic>
#include <cstdint>

#include "v3/config.h"

// The settings file, in the client's directory.
inline constexpr const char* SETTINGS_FILE = "client.cfg";

// Proxy credentials hold at most 63 characters each.
inline constexpr uint32_t PROXY_TEXT_SIZE = 64;
// [core] user holds at most 32 characters.
inline constexpr uint32_t CORE_USER_SIZE = 33;

// A key of client.cfg: its section and its name.
struct SettingKey {
  const char* section;
  const char* key;
};

// [settings]
inline constexpr SettingKey KEY_USERNAME{"settings", "username"};
inline constexpr SettingKey KEY_TEAM{"settings", "team"};
inline constexpr SettingKey KEY_ASKNET{"settings", "asknet"};
inline constexpr SettingKey KEY_MACHINE_ID{"settings", "machineid"};
inline constexpr SettingKey KEY_LOCAL{"settings", "local"};
// [http]: the proxy.
inline constexpr SettingKey KEY_PROXY_ACTIVE{"http", "active"};
inline constexpr SettingKey KEY_PROXY_HOST{"http", "host"};
inline constexpr SettingKey KEY_PROXY_PORT{"http", "port"};
inline constexpr SettingKey KEY_PROXY_USEPASSWD{"http", "usepasswd"};
inline constexpr SettingKey KEY_PROXY_NAME{"http", "proxy_name"};
inline constexpr SettingKey KEY_PROXY_PASSWD{"http", "proxy_passwd"};
// [core]: how cores run.
inline constexpr SettingKey KEY_PRIORITY{"core", "priority"};
inline constexpr SettingKey KEY_CPU_USAGE{"core", "cpuusage"};
inline constexpr SettingKey KEY_DISABLE_ASSEMBLY{"core", "disableassembly"};
inline constexpr SettingKey KEY_IGNORE_DEADLINES{"core", "ignoredeadlines"};
inline constexpr SettingKey KEY_CONFINE{"core", "confine"};
inline constexpr SettingKey KEY_FILE_LIMIT{"core", "filelimit"};
inline constexpr SettingKey KEY_CORE_USER{"core", "user"};
inline constexpr SettingKey KEY_CORE_MEMORY{"core", "memory"};
inline constexpr SettingKey KEY_CORE_PROCESSES{"core", "processes"};
inline constexpr SettingKey KEY_CORE_OPEN_FILES{"core", "openfiles"};
inline constexpr SettingKey KEY_CORE_WORK_SIZE{"core", "worksize"};
inline constexpr SettingKey KEY_CORE_OUTPUT_SIZE{"core", "outputsize"};
// [clienttype]
inline constexpr SettingKey KEY_CLIENT_TYPE{"clienttype", "type"};
// [servers]: the assignment servers, primary (1) and secondary (2).
inline constexpr SettingKey KEY_ASSIGN1_HOST{"servers", "assign1host"};
inline constexpr SettingKey KEY_ASSIGN1_PORT{"servers", "assign1port"};
inline constexpr SettingKey KEY_ASSIGN2_HOST{"servers", "assign2host"};
inline constexpr SettingKey KEY_ASSIGN2_PORT{"servers", "assign2port"};

// The loaded settings. LoadSettings fills the one process record at
// start-up; every field below keeps its default (the settings table's, set by
// the constructor) until then. The defaults and parsers named below are the
// table's rows.
struct Settings {
  Settings();

  // The loaded client.cfg. Other modules look single keys up in it with
  // SettingGet (user name, team); its own lock keeps each get/set/save whole.
  ConfigStore settingsStore{};

  // 1 when the user wants to be asked before the client connects
  // ([settings] asknet begins with "yes"). Set by LoadSettings only.
  uint32_t asknet;
  // 1 while a network connection may be used. LoadSettings sets its starting
  // value (0 when asknet, else 1); the transport sets it at every network
  // operation and the work download may clear it; the autosend thread reads it.
  std::atomic<uint32_t> netActive;

  // [core] priority (decimal, 0 when absent): 0 idle, 96 low.
  int32_t corePriority;
  // [core] cpuusage (decimal percentage, 100 when absent).
  int32_t cpuUsage;
  // 0 when [core] disableassembly begins with 'Y' or 'y', else 1.
  uint32_t assemblyAllowed;
  // 0 when [core] ignoredeadlines begins with 'Y' or 'y', else 1.
  uint32_t honourDeadlines;
  // 0 when [core] confine begins with 'N' or 'n' (cores then run with every
  // right of the client's account), else 1: cores run confined.
  uint32_t coreConfine;
  // [core] filelimit (decimal MiB, 0 when absent or not positive): the
  // largest file a confined core may write; 0 for no limit.
  uint32_t coreFileLimitMiB;
  // The core sandbox's bounds, each a decimal amount; absent, negative or
  // without digits gives the default. [core] user: the account cores run
  // as, at most 32 characters ("" and the default: chosen automatically; a
  // longer name also gives ""). [core] memory: MiB (default 2048, 0 none);
  // processes: count (64, 0 none); openfiles: count (256, 0 none); worksize:
  // MiB, the total size of work/ (4096, 0 none); outputsize: MiB of the
  // core's standard output and error (16, 0 none).
  char coreUser[CORE_USER_SIZE];
  uint32_t coreMemoryMiB;
  uint32_t coreProcesses;
  uint32_t coreOpenFiles;
  uint32_t coreWorkSizeMiB;
  uint32_t coreOutputSizeMiB;
  // [clienttype] type: 0 no preference, 1 "vnx", 2 "ruk" (0 when absent).
  uint16_t clientType;

  // Proxy in use: its IPv4 address (first octet most significant; 0 when no
  // proxy is used or its name did not resolve, then connections go direct)
  // and port (0 when no proxy is used).
  uint32_t proxyAddress;
  uint16_t proxyPort;
  // Proxy credentials; empty when not used. Never print proxyPassword.
  char proxyUser[PROXY_TEXT_SIZE];
  char proxyPassword[PROXY_TEXT_SIZE];
};

// The process's settings.
extern Settings settings;

// Puts every value field of s (all but the store, which keeps its lock and
// what it holds) back to its default, the one the constructor gives. For
// tests that load settings more than once; not thread-safe.
void ResetSettingsValues(Settings* s);

// The stored text of a key in the process's settingsStore (null when
// absent). The text may move at the next set; copy it before one.
// Thread-safe through the store's lock.
const char* SettingGet(SettingKey key);
// Sets (or with null removes) a key in the process's settingsStore without
// saving it. Returns the store's result (0 on success). Thread-safe.
int SettingSet(SettingKey key, const char* value);

// The settings table, for checks over every key (fuzzing, tests): the
// number of rows and the key of row `index` (null section and key out of
// range). Pure.
uint32_t SettingKeyCount();
SettingKey SettingKeyAt(uint32_t index);

// Assignment servers: index 0 is the primary (always tried first), index 1
// the secondary. Configured by [servers] assign1host/assign1port and
// assign2host/assign2port; a server client.cfg does not name is the one the
// build names (CMake option VNX_ASSIGN_SERVERS), else there is none. A
// client without a primary server makes no connection at all.
inline constexpr uint32_t ASSIGN_SERVER_COUNT = 2;
inline constexpr uint32_t ASSIGN_HOST_SIZE = 128;  // host text incl. NUL
// Ports used when a host is named without one.
inline constexpr uint32_t DEFAULT_ASSIGN1_PORT = 8080;
inline constexpr uint32_t DEFAULT_ASSIGN2_PORT = 80;

// Host text of assignment server `index` (0 primary, 1 secondary) as last
// loaded by LoadSettings (the build's server before that); "" when no server
// is named for the index; null for an index out of range. The text stays
// valid for the life of the process, but is rewritten by the next
// LoadSettings (start-up only, main thread).
const char* AssignServerHost(uint32_t index);
// Port of assignment server `index`; 0 for an index out of range.
uint32_t AssignServerPort(uint32_t index);

// The assignment server the build names for `index` (VNX_ASSIGN_SERVERS):
// its host ("" when the build names none; null out of range) and port (0
// when none). Pure; any thread.
const char* BuildAssignServerHost(uint32_t index);
uint32_t BuildAssignServerPort(uint32_t index);

// Why the last LoadSettings failed, for start-up to decide what to do.
enum SettingsProblem : int {
  SETTINGS_LOADED = 0,      // success (or no load yet)
  SETTINGS_NO_FILE = 1,     // client.cfg missing, empty or unreadable
  SETTINGS_BAD_PROXY = 2,   // the proxy is on with its host or port missing
  SETTINGS_NO_SERVER = 3,   // neither client.cfg nor the build names a primary server
  SETTINGS_NO_USER_ID = 4,  // no user ID stored and none could be obtained
};
// The kind of the last LoadSettings failure. Main thread, start-up only.
SettingsProblem LoadSettingsProblemKind();
// The text of SETTINGS_NO_SERVER (names the missing setting and the guide),
// for start-up's check that a loaded client has a server. Static storage.
const char* NoAssignServerProblem();

// Loads client.cfg into settingsStore and sets every value above, writing
// back its repairs ([http] active "no" when absent; [http] usepasswd "no"
// when absent with the proxy on; [settings] machineid "1" when missing or
// outside 1..4). When no user ID is stored in machinedependent.dat it obtains
// one with getUserId (the protocol's GetUserId: it writes the new ID as
// hexadecimal text into its 100-byte argument and returns 0, or -1; null
// for a run that asks nothing: no request is made or announced and the load
// fails as SETTINGS_NO_USER_ID) and stores it. Prints its progress lines
// through LogPrint. Returns 0 on success; -1 when client.cfg cannot be
// loaded, when the proxy is on with its host or port missing, or when no
// user ID is stored and none can be obtained, or when none is stored and no
// primary assignment server is named (then nothing is looked up or sent; LoadSettingsProblem()
// and LoadSettingsProblemKind() say which). Main thread, start-up only.
using UserIdRequest = int (*)(char* text);
int LoadSettings(UserIdRequest getUserId);

// A short text saying why the last LoadSettings failed ("" after a success
// or before the first call), for a fatal start-up message. Static storage.
const char* LoadSettingsProblem();

// True when the last LoadSettings failed only because no user ID is stored
// and none could be obtained: client.cfg itself is sound, and start-up must
// not replace the user's settings with defaults because of a network outage.
// Main thread, start-up only.
bool LoadSettingsLackedOnlyUserId();

// Writes a usable default client.cfg: keeps what loads from the present file
// (a user name and team stay), sets username "Anonymous" and team "0" when
// there is no user name, and always sets asknet "no", [http] active "no",
// host "localhost" and port "8080". Returns the save's result (0 success).
// Main thread, start-up only.
int DefaultSettings();

// The standard base-10 reading of a settings value: leading blanks and a
// sign allowed, reading stops at the first non-digit, no digits give 0,
// values beyond 32 bits are clamped. `absent` for a null text. Pure.
int32_t SettingsDecimal(const char* text, int32_t absent);

// Saves settingsStore to client.cfg (owner-only permission bits). Returns the
// store's save result (0 on success). Thread-safe through the store's lock.
int SaveSettings();
