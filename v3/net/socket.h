// IPv4 TCP connections and host-name resolution for the networking library.
//
// Connections send whole buffers and receive exact lengths under one time
// limit for the whole call. Addresses are 32-bit host-order numbers (first
// octet of the dotted form in the most significant byte) and ports 16-bit
// host-order values; they are converted to network order only at the system
// calls. A NetSocket is used by one thread at a time; name look-ups are
// serialised process-wide by the resolver lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "v3/time.h"

// Connection kinds. Sending and receiving require SOCK_KIND_TCP.
constexpr int32_t SOCK_KIND_TCP = 85;   // stream
constexpr int32_t SOCK_KIND_UDP = 153;  // datagram

// Result codes of this module.
constexpr int NET_OK = 0;
constexpr int NET_ERR_CONNECT = -1;   // connect refused or failed
constexpr int NET_ERR_OPEN = -6;      // record already open
constexpr int NET_ERR_CLOSED = -7;    // not open, peer closed, or send failed
constexpr int NET_ERR_TIMEOUT = -8;   // time limit reached or clock failure
constexpr int NET_ERR_KIND = -9;      // wrong socket kind
constexpr int NET_ERR_ARGUMENT = -10; // missing argument
constexpr int NET_ERR_CLOSE = -11;    // close failed
constexpr int NET_ERR_SOCKET = -12;   // socket call failed

// Largest piece handed to one send call.
constexpr uint32_t NET_SEND_PIECE = 49152;

// One connection; create it zero-filled. Every failure after the descriptor
// exists closes it, so a failed record can be connected again.
struct NetSocket {
  int64_t descriptor;     // the system's socket number
  int32_t open;           // 1 while the descriptor is open
  int32_t kind;           // SOCK_KIND_TCP or SOCK_KIND_UDP
  uint32_t peerAddress;   // host order
  uint32_t localAddress;  // host order
  uint16_t peerPort;      // host order
  uint16_t localPort;     // host order
};
static_assert(offsetof(NetSocket, descriptor) == 0);
static_assert(offsetof(NetSocket, open) == 8);
static_assert(offsetof(NetSocket, kind) == 12);
static_assert(offsetof(NetSocket, peerAddress) == 16);
static_assert(offsetof(NetSocket, localAddress) == 20);
static_assert(offsetof(NetSocket, peerPort) == 24);
static_assert(offsetof(NetSocket, localPort) == 26);
static_assert(sizeof(NetSocket) == 32);

// Prepares the library once per process: ignores SIGPIPE, sets up the
// resolver lock and registers its release with v3Exit. Later calls do
// nothing. Every operation below calls it first. Thread-safe. Returns 0.
int v3NetStartup();

// Opens a connection to address:port (host order) of the given kind. Blocks
// in connect without a limit of its own. Stream sockets get TCP_NODELAY so a
// small request never waits for the peer's delayed acknowledgement.
// 0: connected, peer/local address and port recorded, open flag set.
// -10 missing record; -6 already open; -12 socket or getsockname failed;
// -1 connect failed. On failure the record stays (or is left) closed.
int v3NetConnect(NetSocket* socket, uint32_t address, uint16_t port, int32_t kind);

// Sends the whole buffer, in pieces of at most NET_SEND_PIECE bytes.
// *sent (when given) counts the bytes handed to the system so far.
// 0 all sent; -10 missing record/buffer or zero length; -7 closed record or a
// failing send (the socket is then closed); -9 not a stream socket.
int v3NetSend(NetSocket* socket, uint32_t* sent, const void* buffer, uint32_t length);

// Receives exactly `wanted` bytes into buffer, waiting at most timeLimitMs
// milliseconds for the whole call. *received (when given) holds the bytes
// stored so far, also on failure.
// 0 all bytes in; -10 missing record/buffer or zero count; -7 closed record or
// peer closed (socket closed); -9 not a stream socket; -8 time limit reached
// (socket stays open) or clock failure; -12 select/recv error (socket closed).
int v3NetRecv(void* buffer, uint32_t* received, NetSocket* socket, uint32_t wanted,
              uint32_t timeLimitMs);

// Receives what has arrived, at least one byte and at most `most`, waiting
// for the first byte until deadline. *received (when given) holds the bytes
// stored. 0 some bytes in; -10 missing record/buffer or zero count; -7
// closed record or peer closed (socket closed); -9 not a stream socket; -8
// deadline passed with nothing arrived (socket stays open); -12 poll/recv
// error (socket closed).
int v3NetRecvSome(void* buffer, uint32_t* received, NetSocket* socket, uint32_t most,
                  v3Deadline deadline);

// Closes the descriptor if the record is open and clears the open flag,
// whatever close reports. 0; -10 missing record; -11 close failed.
int v3NetClose(NetSocket* socket);

// Resolves a host name or dotted address to at most `maximum` IPv4
// addresses (host order) stored in addresses[0..]. Returns how many were
// stored; 0 for an unknown name, a name without addresses or a missing
// argument, and then addresses is untouched. Thread-safe (resolver lock).
uint32_t v3NetResolve(uint32_t* addresses, uint32_t maximum, const char* name);
