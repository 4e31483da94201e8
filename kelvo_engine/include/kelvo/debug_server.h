#pragma once

#include <cstdint>

#include "kelvo_core/records/coordinate_space.h"

namespace kelvo {

// The context's TCP server for external debugging tools. It listens on the loopback interface
// only (127.0.0.1), serves its clients on one thread of its own, and sends each client a
// greeting with the declared coordinate space.
class DebugServer {
 public:
  virtual ~DebugServer() = default;

  // Listens on `preferredPort`, or the next free port after it when that one is taken (0 lets
  // the system choose). A no-op once started. When no port can be opened the server still
  // counts as started and GetPort returns 0.
  virtual void Start(uint16_t preferredPort) = 0;
  // Disconnects every client, closes the socket and joins the server thread. A no-op when
  // not started.
  virtual void Stop() = 0;
  virtual bool HasStarted() const = 0;
  virtual bool HasConnection() const = 0;
  // The port in use, or 0 when not listening.
  virtual uint16_t GetPort() const = 0;
  // Declared before Start; sent to clients as they connect.
  virtual void SetCoordinateSpace(const CoordinateSpace& space) = 0;
};

}  // namespace kelvo
