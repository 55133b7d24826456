// Fuzz target: client.cfg through the INI engine. A file that loads is
// queried for every settings key, changed, saved and loaded back; what was
// read before the save must read the same after it.
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fuzz/fuzz_support.h"
#include "v3/config.h"

namespace {

struct Key {
  const char* section;
  const char* key;
};
constexpr Key kKeys[] = {
    {"settings", "username"},  {"settings", "team"},       {"settings", "asknet"},
    {"settings", "machineid"}, {"settings", "local"},      {"http", "active"},
    {"http", "host"},          {"http", "port"},           {"http", "usepasswd"},
    {"http", "proxy_name"},    {"http", "proxy_passwd"},   {"core", "priority"},
    {"core", "cpuusage"},      {"core", "disableassembly"}, {"core", "ignoredeadlines"},
    {"clienttype", "type"},    {"servers", "assign1host"}, {"servers", "assign1port"},
    {"servers", "assign2host"}, {"servers", "assign2port"},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vnxfuzz::EnterWorkDir("config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vnxfuzz::PutFile("client.cfg", data, size);
  ConfigStore store{};
  if (v3ConfigLoad(&store, "client.cfg") != 0) {
    v3ConfigFree(&store);
    return 0;
  }
  std::string before[kKeyCount];
  bool present[kKeyCount] = {};
  for (size_t i = 0; i < kKeyCount; i++) {
    const char* value = v3ConfigGet(&store, kKeys[i].section, kKeys[i].key);
    if (value == nullptr) continue;
    present[i] = true;
    before[i] = value;
    SettingsDecimal(value, 0);
  }
  // Changes as the dialogue and the repairs make them.
  FUZZ_CHECK(v3ConfigSet(&store, "settings", "local", "17") == 0);
  FUZZ_CHECK(v3ConfigSet(&store, "http", "active", "no") == 0);
  FUZZ_CHECK(v3ConfigSet(&store, "core", "priority", nullptr) == 0);
  FUZZ_CHECK(v3ConfigSave(&store, "saved.cfg") == 0);

  ConfigStore again{};
  FUZZ_CHECK(v3ConfigLoad(&again, "saved.cfg") == 0);
  FUZZ_CHECK(std::string(v3ConfigGet(&again, "settings", "local") ?: "") == "17");
  for (size_t i = 0; i < kKeyCount; i++) {
    // The keys changed above are not compared.
    if (!present[i] || i == 4 || i == 5 || i == 11) continue;
    const char* after = v3ConfigGet(&again, kKeys[i].section, kKeys[i].key);
    FUZZ_CHECK(after != nullptr && before[i] == after);
  }
  v3ConfigFree(&again);
  v3ConfigFree(&store);
  return 0;
}
