// Fuzz target: client.cfg through the INI engine. A file that loads is
// queried for every settings key, changed, saved and loaded back; what was
// read before the save must read the same after it.
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fuzz/fuzz_support.h"
#include "v3/config.h"

namespace {

// Room for the settings table's keys (checked at each run).
constexpr size_t kMaxKeys = 64;

bool SameKey(SettingKey a, SettingKey b) {
  return std::strcmp(a.section, b.section) == 0 && std::strcmp(a.key, b.key) == 0;
}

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
  const size_t keyCount = SettingKeyCount();
  FUZZ_CHECK(keyCount <= kMaxKeys);
  std::string before[kMaxKeys];
  bool present[kMaxKeys] = {};
  for (size_t i = 0; i < keyCount; i++) {
    const SettingKey key = SettingKeyAt(static_cast<uint32_t>(i));
    const char* value = v3ConfigGet(&store, key.section, key.key);
    if (value == nullptr) continue;
    present[i] = true;
    before[i] = value;
    SettingsDecimal(value, 0);
  }
  // Changes as the dialogue and the repairs make them.
  FUZZ_CHECK(v3ConfigSet(&store, KEY_LOCAL.section, KEY_LOCAL.key, "17") == 0);
  FUZZ_CHECK(v3ConfigSet(&store, KEY_PROXY_ACTIVE.section, KEY_PROXY_ACTIVE.key, "no") == 0);
  FUZZ_CHECK(v3ConfigSet(&store, KEY_PRIORITY.section, KEY_PRIORITY.key, nullptr) == 0);
  FUZZ_CHECK(v3ConfigSave(&store, "saved.cfg") == 0);

  ConfigStore again{};
  FUZZ_CHECK(v3ConfigLoad(&again, "saved.cfg") == 0);
  FUZZ_CHECK(std::string(v3ConfigGet(&again, KEY_LOCAL.section, KEY_LOCAL.key) ?: "") == "17");
  for (size_t i = 0; i < keyCount; i++) {
    const SettingKey key = SettingKeyAt(static_cast<uint32_t>(i));
    // The keys changed above are not compared.
    if (!present[i] || SameKey(key, KEY_LOCAL) || SameKey(key, KEY_PROXY_ACTIVE) || SameKey(key, KEY_PRIORITY))
      continue;
    const char* after = v3ConfigGet(&again, key.section, key.key);
    FUZZ_CHECK(after != nullptr && before[i] == after);
  }
  v3ConfigFree(&again);
  v3ConfigFree(&store);
  return 0;
}
