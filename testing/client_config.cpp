// client.cfg texts for the tests (see testing/client_config.h).
#include "testing/client_config.h"

namespace vnxtest {

std::string ClientConfigText(const ClientConfig& c) {
  const std::string end = c.blankLines ? "\n" : "";
  std::string text = "[settings]\nusername=" + c.username + "\n";
  if (!c.team.empty()) text += "team=" + c.team + "\n";
  text += std::string("asknet=") + (c.asknet ? "yes" : "no") + "\nmachineid=" + std::to_string(c.machineId) + "\n";
  text += end + c.http;
  if (!c.http.empty()) text += end;
  if (c.clientType >= 0) text += "[clienttype]\ntype=" + std::to_string(c.clientType) + "\n" + end;
  if (!c.core.empty()) text += c.core + end;
  if (c.assign1Port != 0) {
    text += "[servers]\nassign1host=127.0.0.1\nassign1port=" + std::to_string(c.assign1Port) + "\n";
    if (c.assign2Port != 0) text += "assign2host=127.0.0.1\nassign2port=" + std::to_string(c.assign2Port) + "\n";
    text += end;
  }
  return text;
}

}  // namespace vnxtest
