// Writes the seed bundles that need the build's own signing key (valid,
// re-labelled and truncated signed bundles) into the directory given as the
// only argument. The seeds that need no key live in fuzz/corpus/.
#include <cstdio>
#include <string>

#include "testing/protocol_bundle.h"
#include "testing/support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <bundle corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (vnxtest::CoreSigningKeyPath().empty()) {
    fprintf(stderr, "no private half of the core key in this build\n");
    return 1;
  }
  vnxtest::SignOptions options;
  options.key = vnxtest::ReadKeyHeader(vnxtest::ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  options.signedTime = options.key.created + 60;
  const std::string core = "#!/bin/sh\necho core\nexit 100\n";
  const std::string payload = vnxtest::Bzip2(core);
  const std::string signature = vnxtest::SignPayload(payload, options);
  if (payload.empty() || signature.size() != 162) {
    fprintf(stderr, "could not sign a bundle\n");
    return 1;
  }
  // Byte 0 of every input selects the bundle mode of the target (0).
  const std::string seeds[] = {
      vnxtest::MakeBundle(payload, signature),
      vnxtest::MakeBundle(payload, signature, std::string(300, 'T')),
      vnxtest::MakeBundle(payload, signature, "", int64_t(payload.size()) + 40),
      vnxtest::MakeBundle(payload, signature, "", -1, 161),
      vnxtest::MakeBundle("not bzip2 at all", vnxtest::SignPayload("not bzip2 at all", options)),
      vnxtest::MakeBundle(payload.substr(0, payload.size() / 2),
                          vnxtest::SignPayload(payload.substr(0, payload.size() / 2), options)),
  };
  int n = 0;
  for (const std::string& seed : seeds) vnxtest::WriteFile(dir + "/signed-" + std::to_string(n++), std::string(1, '\0') + seed);
  return 0;
}
