// The bounds a server facing anyone keeps: open connections in all and per
// client address, and token-bucket rates per client address for the
// requests that cost the project (new user IDs, work requests). Shared by
// the pollers; no socket, and the clock is the caller's, so that the
// bounds can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kitserver {

struct LimitOptions {
  size_t maxConnections = 0;  // connections in all
  size_t perAddress = 32;     // connections per client address; 0: unbounded
  double idRate = 20;         // new user IDs per minute per address; 0: unbounded
  double workRate = 120;      // work requests per minute per client (user ID and machine ID at an address); 0: unbounded
  double addressWorkRate = 600;  // work requests per minute per address, all its clients together; 0: unbounded
};

// The bucket kind of an address's work requests, all its clients together
// (KIND_WORK is the bucket of one client).
constexpr int KIND_WORK_ADDRESS = -2;

class AddressLimits {
 public:
  explicit AddressLimits(const LimitOptions& o) : o_(o) {}

  // True when the bound on connections in all is reached. Thread-safe.
  bool Full();

  // Counts a new connection from `address` (any key naming the client
  // address; "" for a connection whose client is not known yet, counted in
  // the total only). Returns false, counting nothing, when that address
  // already holds its bound. Thread-safe.
  bool Admit(const std::string& address);

  // Gives a connection admitted as "" its client's address, once known.
  // Returns false, counting nothing, when that address already holds its
  // bound (the connection is then released as ""). Thread-safe.
  bool Claim(const std::string& address);

  // Uncounts a connection Admit (and Claim) counted. Thread-safe.
  void Release(const std::string& address);

  // Takes one token of the bucket of `address` (here: any key the caller
  // rations by) for the kind (KIND_USER_ID or
  // KIND_WORK; any other kind is never rationed) at time nowMs. Returns
  // false when the bucket is empty. KIND_WORK_ADDRESS: an address's bucket
  // of work requests. Thread-safe.
  bool Allow(const std::string& address, int kind, int64_t nowMs);

  // Forgets the buckets that are full again at nowMs. Thread-safe.
  void Forget(int64_t nowMs);

 private:
  // `rate` per minute, as many at once.
  struct Bucket {
    double tokens;
    int64_t at;
  };
  double RateOf(int kind) const;

  const LimitOptions o_;
  std::mutex lock_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> perAddressOpen_;
  std::map<std::pair<std::string, int>, Bucket> buckets_;
};

}  // namespace kitserver
