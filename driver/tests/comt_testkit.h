// The driver's peers for its end-to-end tests, over plain POSIX sockets on
// 127.0.0.1: a PBX that the test drives byte by byte, and the provider's
// link socket. Kept free of the platform's Windows headers so that the
// driver is checked against an independent implementation of the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace comt_test {

using Bytes = std::vector<std::uint8_t>;

// "10 02 02 00" -> bytes.
Bytes Hex(const std::string &text);
std::string ToHex(const Bytes &b);
Bytes Cat(std::initializer_list<Bytes> parts);

// A link frame: DLE STX, length (low byte first), payload, DLE ETX, every
// 0x10 of the length and payload doubled.
Bytes Frame(const Bytes &payload);
// What the driver sends to the provider for a frame and for a link error.
Bytes RecvDg(const Bytes &payload);
Bytes StatusDg(std::uint32_t code, std::uint32_t detail);
// A datagram from the provider to the driver.
Bytes SendDg(const Bytes &payload, std::uint32_t command = 0);

// A PBX on 127.0.0.1, port chosen by the system. It accepts every
// connection, records every byte and every frame received per connection,
// and answers frames through an optional responder.
class RawPbx {
public:
  // Given the payload of a frame received, the raw bytes to send back.
  using Responder = std::function<Bytes(const Bytes &payload)>;

  // rcvbuf: receive buffer of its connections (0: the system's), small for
  // a PBX that should fill up quickly while paused.
  explicit RawPbx(int rcvbuf = 0);
  ~RawPbx();
  RawPbx(const RawPbx &) = delete;
  RawPbx &operator=(const RawPbx &) = delete;

  std::uint16_t Port() const;
  void SetResponder(Responder r);

  bool WaitConnections(std::size_t n, int timeout_ms);
  std::size_t Connections();
  // Raw bytes as they stand, in one write.
  void Send(std::size_t conn, const Bytes &raw);
  // A paused PBX reads nothing, so what is sent to it piles up.
  void Pause(bool paused);
  // Closes a connection from the PBX's side.
  void Close(std::size_t conn);
  bool WaitPeerClosed(std::size_t conn, int timeout_ms);

  std::vector<Bytes> Payloads(std::size_t conn);
  bool WaitPayloads(std::size_t conn, std::size_t n, int timeout_ms);
  Bytes Raw(std::size_t conn);
  bool WaitRaw(std::size_t conn, std::size_t n, int timeout_ms);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether this process's own connection to the PBX at pbx_port (the
// driver's, which runs in the test) has a send buffer too full to take more
// now: the one sign that a PBX which reads nothing has stopped the driver's
// sends, however slowly a busy machine got there.
bool ConnectionIsFull(std::uint16_t pbx_port);

// Waits until the driver has read all that came on its connection to the
// PBX at pbx_port (or that connection has gone): bytes the PBX sends after
// it are sure to come in a read of their own, however slowly a busy machine
// runs the driver. False when that did not happen within timeout_ms.
bool WaitConnectionRead(std::uint16_t pbx_port, int timeout_ms);

// The provider's link socket.
class UdpPeer {
public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;
  std::uint16_t Port() const;
  void SendTo(std::uint16_t port, const Bytes &dg);
  // One datagram, or false after timeout_ms.
  bool Recv(Bytes &dg, int timeout_ms);

private:
  int fd_;
  std::uint16_t port_;
};

// A port on 127.0.0.1 where nothing listens, held as long as the object lives.
class ClosedPort {
public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort &) = delete;
  ClosedPort &operator=(const ClosedPort &) = delete;
  std::uint16_t Port() const { return port_; }

private:
  int fd_;
  std::uint16_t port_;
};

} // namespace comt_test
