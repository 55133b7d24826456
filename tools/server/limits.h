// The bounds a server facing anyone keeps: open connections in all and per
// client address, and token-bucket rates per client address for the
// requests that cost the project (new user IDs, work requests). Shared by
// the pollers; no socket, and the clock is the caller's, so that the
// bounds can be tested alone. Also the shares that the database keeps for
// every server at once (units per user ID and per address, new user IDs
// per address): their options, and the share of an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/store/projectdb.h"

namespace kitserver {

// A network given its own share (--lab NET=N): an address in it may hold
// `share` units at once and be given `share` new user IDs per window.
struct LabNetwork {
  unsigned char prefix[16] = {};  // as an address key (IPv4 as mapped IPv6)
  int bits = 0;                   // of the key
  int share = 0;
};

// The shares kept in the database (see kit::Share and kit::IdShare); the
// per-client bound is the handlers' own (--per-client).
struct ShareOptions {
  int perUser = kit::DEFAULT_PER_USER;                 // --per-user
  int perAddress = kit::DEFAULT_PER_ADDRESS_UNITS;     // --units-per-address
  int idsPerAddress = kit::DEFAULT_IDS_PER_ADDRESS;    // --ids-per-address
  int64_t idWindowSeconds = kit::DEFAULT_ID_WINDOW_SECONDS;  // --id-window
  std::vector<LabNetwork> labs;                        // --lab, first match wins
};

// Parses "NET=N": an IPv4 or IPv6 network in CIDR form (a plain address is
// a network of one; an IPv6 network no longer than /64, since an IPv6
// client counts by its /64) and a share of 1 to 1000000. False when it is
// not one.
bool ParseLab(const std::string& text, LabNetwork* out);

// An address key (16 bytes, as the pollers keep it: IPv4 as mapped IPv6,
// IPv6 cut to its /64) as the database counts it: "192.0.2.7", or
// "2001:db8:0:5::/64"; "" for an empty or malformed key.
std::string ShareAddress(const std::string& key);

// The shares of units and of new user IDs of a client at an address key:
// the lab's share when the address is in a lab network, else the
// defaults.
kit::Share UnitShareOf(const ShareOptions& o, int perClient, const std::string& key);
kit::IdShare IdShareOf(const ShareOptions& o, const std::string& key);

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
