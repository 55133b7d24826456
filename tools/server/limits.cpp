// Connection bounds and request rates per client address, and the shares
// of an address.
#include "tools/server/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/server/kinds.h"

namespace kitserver {

namespace {

// Turns a client's 16-byte address key into the shares the database enforces, and keeps this
// process's own connection counts and token buckets. Lab options are parsed into the same key
// form, so one bitwise prefix match serves IPv4 and IPv6. AddressLimits guards its counts and
// buckets with one mutex; a connection is admitted, perhaps claimed for an address later, and
// released under the address it was counted for.
const unsigned char V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The lab network a key is in; null when none.
const LabNetwork* LabOf(const ShareOptions& o, const std::string& key) {
  if (key.size() != 16) return nullptr;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  for (const LabNetwork& lab : o.labs) {
    const int whole = lab.bits / 8, rest = lab.bits % 8;
    if (memcmp(k, lab.prefix, size_t(whole)) != 0) continue;
    if (rest != 0 && ((k[whole] ^ lab.prefix[whole]) & (0xFF << (8 - rest)) & 0xFF) != 0) continue;
    return &lab;
  }
  return nullptr;
}

}  // namespace

bool ParseLab(const std::string& text, LabNetwork* out) {
  const size_t eq = text.rfind('=');
  if (eq == std::string::npos) return false;
  const std::string net = text.substr(0, eq), count = text.substr(eq + 1);
  char* end = nullptr;
  errno = 0;
  const long share = strtol(count.c_str(), &end, 10);
  // An empty count needs its own test, since strtol then stops at the terminator just as after a
  // valid number.
  if (count.empty() || errno != 0 || *end != '\0' || share < 1 || share > 1000000) return false;
  const size_t slash = net.find('/');
  const std::string address = net.substr(0, slash);
  LabNetwork lab;
  lab.share = int(share);
  in_addr v4{};
  in6_addr v6{};
  int maxBits = 0, offset = 0;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    memcpy(lab.prefix, V4_MAPPED, 12);
    memcpy(lab.prefix + 12, &v4, 4);
    // IPv4 bits are counted after the 96 mapped ones, so a /16 is stored as 112.
    maxBits = 32, offset = 96;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    memcpy(lab.prefix, &v6, 16);
    maxBits = 64;
  } else {
    return false;
  }
  long bits = maxBits;
  if (slash != std::string::npos) {
    const std::string b = net.substr(slash + 1);
    errno = 0;
    bits = strtol(b.c_str(), &end, 10);
    if (b.empty() || errno != 0 || *end != '\0' || bits < 0 || bits > maxBits) return false;
  }
  lab.bits = offset + int(bits);
  // The bits past the prefix are ignored: 10.1.2.3/16 is 10.1.0.0/16.
  for (int i = lab.bits; i < 128; i++) lab.prefix[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  *out = lab;
  return true;
}

std::string ShareAddress(const std::string& key) {
  if (key.size() != 16) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  if (memcmp(key.data(), V4_MAPPED, 12) == 0) {
    inet_ntop(AF_INET, key.data() + 12, buf, sizeof buf);
    return buf;
  }
  in6_addr a{};
  memcpy(&a, key.data(), 16);
  memset(reinterpret_cast<unsigned char*>(&a) + 8, 0, 8);
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/64";
}

kit::Share UnitShareOf(const ShareOptions& o, int perClient, const std::string& key) {
  kit::Share s;
  s.perClient = perClient;
  s.perUser = o.perUser;
  s.address = ShareAddress(key);
  const LabNetwork* lab = LabOf(o, key);
  s.perAddress = lab != nullptr ? lab->share : o.perAddress;
  return s;
}

kit::IdShare IdShareOf(const ShareOptions& o, const std::string& key) {
  kit::IdShare s;
  s.address = ShareAddress(key);
  const LabNetwork* lab = LabOf(o, key);
  // One lab number serves as both the unit share and the ID share; the window stays the common
  // one.
  s.perAddress = lab != nullptr ? lab->share : o.idsPerAddress;
  s.windowSeconds = o.idWindowSeconds;
  return s;
}

double AddressLimits::RateOf(int kind) const {
  return kind == KIND_USER_ID        ? o_.idRate
         : kind == KIND_WORK         ? o_.workRate
         : kind == KIND_WORK_ADDRESS ? o_.addressWorkRate
                                     : 0;
}

bool AddressLimits::Full() {
  std::lock_guard<std::mutex> guard(lock_);
  // Zero does not lift this bound: with maxConnections 0 it is reached at once. Admit does not
  // test it.
  return open_ >= o_.maxConnections;
}

bool AddressLimits::Admit(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  if (address.empty()) return open_++, true;
  size_t& count = perAddressOpen_[address];
  const bool over = o_.perAddress != 0 && count >= o_.perAddress;
  if (!over) count++, open_++;
  else if (count == 0) perAddressOpen_.erase(address);
  return !over;
}

bool AddressLimits::Claim(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t& count = perAddressOpen_[address];
  const bool over = o_.perAddress != 0 && count >= o_.perAddress;
  // The total stays as it is, because Admit("") already counted this connection.
  if (!over) count++;
  else if (count == 0) perAddressOpen_.erase(address);
  return !over;
}

void AddressLimits::Release(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  open_--;
  if (address.empty()) return;
  auto a = perAddressOpen_.find(address);
  // Dropping an address at zero keeps the map to addresses with open connections.
  if (a != perAddressOpen_.end() && --a->second == 0) perAddressOpen_.erase(a);
}

bool AddressLimits::Allow(const std::string& address, int kind, int64_t now) {
  const double rate = RateOf(kind);
  if (rate <= 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, fresh] = buckets_.try_emplace({address, kind}, Bucket{rate, now});
  Bucket& b = it->second;
  // Rates are per minute and times in milliseconds: at 120, a token returns every 500 ms. An empty
  // bucket asked after 250 ms holds 0.5 and refuses, but keeps the half, so another 250 ms later
  // it allows one.
  if (!fresh) b.tokens = std::min(rate, b.tokens + double(now - b.at) * rate / 60000.0);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void AddressLimits::Forget(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double rate = RateOf(it->first.second);
    // A full bucket equals the one Allow would create afresh, so erasing it changes no answer. At
    // rate 20, 19 tokens are full again after 3000 ms.
    if (it->second.tokens + double(now - it->second.at) * rate / 60000.0 >= rate) it = buckets_.erase(it);
    else ++it;
  }
}

}  // namespace kitserver
