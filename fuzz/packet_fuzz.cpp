// Fuzz target: the packets a server sends. The assignment reply and the work
// server's reply (WorkAssignment header and payload) are decoded directly,
// and then carried whole through GetWork from a loopback server that answers
// with them, so the transport, the header checks, the payload read and the
// queue entry fill all see them.
//
// Input: byte 0 holds options (bit 0: the assignment names no work server;
// bit 1: a CR LF precedes the work reply; bit 2: the work reply arrives
// without a Content-Length, framed by the close); bytes 1..260 the
// assignment reply; the rest the work server's reply body. The work server
// address is always replaced by 127.0.0.1, so the client talks to nobody
// else.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "config/identity.h"
#include "config/settings.h"
#include "protocol/assign.h"
#include "fuzz/fuzz_support.h"
#include "protocol/packet.h"
#include "protocol/transport.h"
#include "protocol/work.h"
#include "queue/queue.h"

namespace {

std::mutex scriptLock;
std::deque<std::string> script;
uint16_t serverPort = 0;
WorkQueue* fuzzQueue = nullptr;  // the queue GetWork is given

// Reads one request (head and Content-Length body), then answers with the
// next scripted response, or closes without one.
void Serve(int fd) {
  std::string in;
  char piece[4096];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return;
    in.append(piece, size_t(n));
    headEnd = in.find("\r\n\r\n");
  }
  size_t length = 0;
  size_t at = in.find("Content-Length: ");
  if (at != std::string::npos) length = strtoul(in.c_str() + at + 16, nullptr, 10);
  while (in.size() < headEnd + 4 + length) {
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return;
    in.append(piece, size_t(n));
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> guard(scriptLock);
    if (script.empty()) return;
    answer = std::move(script.front());
    script.pop_front();
  }
  size_t done = 0;
  while (done < answer.size()) {
    ssize_t n = send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
}

void Listen(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

std::string Response(const std::string& body, bool lengthKnown) {
  if (!lengthKnown) return "HTTP/1.0 200 OK\r\n\r\n" + body;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vnxfuzz::EnterWorkDir("packet");
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    abort();
  serverPort = ntohs(address.sin_port);
  std::thread(Listen, listener).detach();

  std::string cfg = "[settings]\nusername=fuzz\nteam=1\nasknet=no\nmachineid=2\n[http]\nactive=no\n"
                    "[servers]\nassign1host=127.0.0.1\nassign1port=" + std::to_string(serverPort) +
                    "\nassign2host=127.0.0.1\nassign2port=" + std::to_string(serverPort) + "\n";
  vnxfuzz::PutFile("client.cfg", reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  vnxfuzz::PutFile("machinedependent.dat", id, sizeof id);
  mkdir("work", 0755);
  if (LoadSettings(GetUserId) != 0) abort();
  fuzzQueue = NewQueue();
  netWaitLimit.store(2000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  uint8_t raw[ASSIGNMENT_REPLY_SIZE] = {};
  size_t rawSize = size - 1 < ASSIGNMENT_REPLY_SIZE ? size - 1 : ASSIGNMENT_REPLY_SIZE;
  memcpy(raw, data + 1, rawSize);
  std::string work(reinterpret_cast<const char*>(data + 1 + rawSize), size - 1 - rawSize);

  // Direct decoding.
  AssignmentReply reply{};
  FUZZ_CHECK(DecodeAssignmentReply(&reply, raw) == 0);
  FUZZ_CHECK(memchr(reply.coreLocation, 0, sizeof reply.coreLocation) != nullptr);
  FUZZ_CHECK(memchr(reply.news, 0, sizeof reply.news) != nullptr);
  WorkHeader header{};
  memcpy(header.bytes, work.data(), work.size() < WORK_HEADER_SIZE ? work.size() : WORK_HEADER_SIZE);
  ParseWorkHeader(&header);

  // Whole exchange.
  const uint32_t address = (options & 1) ? 0 : 0x7F000001;
  for (int i = 0; i < 4; i++) raw[i] = uint8_t(address >> (24 - 8 * i));
  {
    std::lock_guard<std::mutex> guard(scriptLock);
    script.clear();
    script.push_back(Response(std::string(reinterpret_cast<const char*>(raw), sizeof raw), true));
    script.push_back(Response(((options & 2) ? "\r\n" : "") + work, !(options & 4)));
  }
  QueueEntry entry{};
  int rc = GetWork(&entry, "work/wudata_00.dat", fuzzQueue);
  if (rc == 0) {
    // A stored unit: type 500, a valid results address, a known port, and
    // exactly the announced payload on disk.
    FUZZ_CHECK(WorkHeaderGet32(entry.unitHeader, WH_TYPE) == PKT_STORED_UNIT);
    FUZZ_CHECK(EntryServerAddress(entry) != 0);
    FUZZ_CHECK(EntryServerPort(entry) != 0);
    const uint32_t payloadSize = WorkHeaderGet32(entry.unitHeader, WH_PAYLOAD_SIZE);
    FUZZ_CHECK(payloadSize <= MAX_PAYLOAD_SIZE);
    FUZZ_CHECK(vnxfuzz::GetFile("work/wudata_00.dat").size() == payloadSize);
    FUZZ_CHECK(memchr(entry.coreLocation, 0, sizeof entry.coreLocation) != nullptr);
    unlink("work/wudata_00.dat");
  }
  return 0;
}
