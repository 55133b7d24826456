// client.cfg texts for the tests: a client aimed at scripted servers on the
// loopback, with the keys the tests vary and the others as a test client
// has them.
#pragma once

#include <cstdint>
#include <string>

namespace vnxtest {

struct ClientConfig {
  std::string username = "tester";
  std::string team = "1";  // "" leaves the key out
  bool asknet = false;
  uint32_t machineId = 1;
  std::string http = "[http]\nactive=no\n";  // the whole [http] section, as it stands
  int clientType = -1;                        // [clienttype] type; below 0: no such section
  std::string core = "";                      // the whole [core] section, as it stands; "" for none
  uint16_t assign1Port = 0;                   // [servers] on 127.0.0.1; 0: no [servers]
  uint16_t assign2Port = 0;                   // the secondary; 0: only the primary is named
  bool blankLines = false;                    // a blank line after each section
};

// The text of c: [settings] (username, team, asknet, machineid), the [http]
// section, [clienttype], [core] and [servers], in that order.
std::string ClientConfigText(const ClientConfig& c);

}  // namespace vnxtest
