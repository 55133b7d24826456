// DownloadFile against scripted hosts on loopback that send their body
// slowly: below the rate floor the download fails within about one window;
// a slow line that keeps the rate finishes, however long it takes; a
// chunked body of whole pieces ends where it ends.
#include "protocol/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/net_script.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

using vnxtest::ScriptConnection;
using vnxtest::ScriptServer;

std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

// A host that answers one GET with a Content-Length head, then the body in
// pieces of `piece` bytes every `pauseMs`.
ScriptServer::Handler Trickle(const std::string* body, size_t piece, int pauseMs) {
  return [body, piece, pauseMs](ScriptConnection& c) {
    if (c.ReadRequest(5000).empty()) return;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    if (!c.Send(head)) return;
    c.Send(*body, piece, pauseMs);
  };
}

class Download : public ::testing::Test {
 protected:
  vnxtest::TempDir dir_;
  vnxtest::ScopedChdir cd_{dir_.path()};
  vnxtest::LogCapture log_{3};
  // Two seconds at 1 KiB/s: at least 2048 bytes in any two seconds.
  ScopedDownloadFloor floor_{2000, 1024};
};

TEST_F(Download, ABodyBelowTheRateFloorFailsWithinAWindow) {
  const std::string body = Body(200000);
  ScriptServer host(Trickle(&body, 20, 100));  // 200 bytes/s
  ASSERT_TRUE(host.ok());
  const std::string where = "127.0.0.1:" + std::to_string(host.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadFile(where.c_str(), "/Core_1.vnx", "Core_1.vnx"), -1);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(log_.Contains("- Error: download slower than 2048 bytes in 2 s\n")) << log_.Text();
  EXPECT_FALSE(log_.Contains("Network Receive Timeout"));
  // Well before the 30-minute wait of a read, or the 17 minutes this body
  // would take; what arrived stays in the file.
  EXPECT_LT(seconds, 60);
  const std::string kept = vnxtest::ReadFile("Core_1.vnx");
  EXPECT_LT(kept.size(), 2048u);
  EXPECT_EQ(kept, body.substr(0, kept.size()));
}

TEST_F(Download, ASlowLineThatKeepsTheRateFinishesWhateverItTakes) {
  const std::string body = Body(30000);
  ScriptServer host(Trickle(&body, 800, 100));  // 8000 bytes/s: about 4 s, two windows
  ASSERT_TRUE(host.ok());
  const std::string where = "127.0.0.1:" + std::to_string(host.port());
  EXPECT_EQ(DownloadFile(where.c_str(), "/Core_1.vnx", "Core_1.vnx"), 0) << log_.Text();
  EXPECT_EQ(vnxtest::ReadFile("Core_1.vnx"), body);
  EXPECT_TRUE(log_.Contains("+ 30000 bytes downloaded\n")) << log_.Text();
  EXPECT_FALSE(log_.Contains("slower"));
}

TEST_F(Download, AChunkedBodyOfWholePiecesEndsWithItsLastChunk) {
  const std::string body = Body(2 * 10240);
  ScriptServer host([&body](ScriptConnection& c) {
    if (c.ReadRequest(5000).empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + vnxtest::NetChunked(body, 4096));
  });
  ASSERT_TRUE(host.ok());
  const std::string where = "127.0.0.1:" + std::to_string(host.port());
  EXPECT_EQ(DownloadFile(where.c_str(), "/Core_1.vnx", "Core_1.vnx"), 0) << log_.Text();
  EXPECT_EQ(vnxtest::ReadFile("Core_1.vnx"), body);
  EXPECT_TRUE(log_.Contains("+ 20480 bytes downloaded\n")) << log_.Text();
}

}  // namespace
