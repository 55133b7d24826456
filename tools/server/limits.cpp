// Connection bounds and request rates per client address.
#include "tools/server/limits.h"

#include <algorithm>

#include "tools/server/kinds.h"

namespace kitserver {

double AddressLimits::RateOf(int kind) const {
  return kind == KIND_USER_ID        ? o_.idRate
         : kind == KIND_WORK         ? o_.workRate
         : kind == KIND_WORK_ADDRESS ? o_.addressWorkRate
                                     : 0;
}

bool AddressLimits::Full() {
  std::lock_guard<std::mutex> guard(lock_);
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
  if (!over) count++;
  else if (count == 0) perAddressOpen_.erase(address);
  return !over;
}

void AddressLimits::Release(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  open_--;
  if (address.empty()) return;
  auto a = perAddressOpen_.find(address);
  if (a != perAddressOpen_.end() && --a->second == 0) perAddressOpen_.erase(a);
}

bool AddressLimits::Allow(const std::string& address, int kind, int64_t now) {
  const double rate = RateOf(kind);
  if (rate <= 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, fresh] = buckets_.try_emplace({address, kind}, Bucket{rate, now});
  Bucket& b = it->second;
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
    if (it->second.tokens + double(now - it->second.at) * rate / 60000.0 >= rate) it = buckets_.erase(it);
    else ++it;
  }
}

}  // namespace kitserver
