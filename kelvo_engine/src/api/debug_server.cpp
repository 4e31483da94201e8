// The debug server: a TCP listener on 127.0.0.1 served by one thread. The thread waits in
// poll() on the listening socket, the clients and a wake-up pipe; Stop writes to the pipe,
// joins the thread and closes every socket. A client receives one greeting line
// ("KELVO-DEBUG 1 <coordinate space as JSON>") when it connects; what it sends is read and
// ignored, and a client that closes its end is dropped.
#include "api/debug_server_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_log.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo::engine {

namespace {

constexpr int kMaxPortAttempts = 100;

class EngineDebugServer final : public DebugServer {
 public:
  void Start(uint16_t preferredPort) override {
    int port = 0;
    bool listening = false;
    {
      std::lock_guard<std::mutex> lock(_controlMutex);
      if (_started.load() || !_usable) return;
      _started.store(true);
      int wake[2] = {-1, -1};
      const int listener = OpenListener(preferredPort, port);
      if (listener >= 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        _wakeWrite = wake[1];
        _port.store(static_cast<uint16_t>(port));
        std::string greeting = "KELVO-DEBUG 1 " + SReflect::ToJsonString(_space, false) + "\n";
        _thread = std::thread([this, listener, wakeRead = wake[0], greeting = std::move(greeting)] {
          Serve(listener, wakeRead, greeting);
        });
        listening = true;
      } else if (listener >= 0) {
        close(listener);
      }
    }
    // Logged without the lock: a log callback may call back into the server.
    if (listening) {
      KELVO_ENGINE_LOG_INFO("The debug server listens on 127.0.0.1:%d.", port);
    } else {
      KELVO_ENGINE_LOG_WARNING("The debug server could not listen on any port from %d.", int(preferredPort));
    }
  }

  void Stop() override {
    std::thread thread;
    int wakeWrite = -1;
    {
      std::lock_guard<std::mutex> lock(_controlMutex);
      if (!_started.load()) return;
      _started.store(false);
      _port.store(0);
      thread = std::move(_thread);
      wakeWrite = std::exchange(_wakeWrite, -1);
    }
    if (wakeWrite >= 0) {
      const char byte = 1;
      ssize_t written = write(wakeWrite, &byte, 1);
      (void)written;
      close(wakeWrite);
    }
    if (thread.joinable()) {
      // Stopped from a log callback running on the server thread: it ends by itself once the
      // callback returns.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  bool HasStarted() const override { return _started.load(); }
  bool HasConnection() const override { return _numClients.load() > 0; }
  uint16_t GetPort() const override { return _port.load(); }

  void SetCoordinateSpace(const CoordinateSpace& space) override {
    std::lock_guard<std::mutex> lock(_controlMutex);
    _space = space;
  }

  void SetUsable(bool usable) {
    {
      std::lock_guard<std::mutex> lock(_controlMutex);
      _usable = usable;
    }
    if (!usable) Stop();
  }

 private:
  // Binds 127.0.0.1 at `preferred`, else at the following ports; 0 lets the system choose.
  static int OpenListener(uint16_t preferred, int& port) {
    for (int attempt = 0; attempt < kMaxPortAttempts; ++attempt) {
      const int candidate = preferred == 0 ? 0 : int(preferred) + attempt;
      if (candidate > 65535) break;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(candidate));
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 4) == 0) {
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
      }
      const int failure = errno;
      close(fd);
      if ((failure != EADDRINUSE && failure != EACCES) || preferred == 0) return -1;
    }
    return -1;
  }

  // The server thread. It owns the listening socket, the clients and the reading end of the
  // wake-up pipe, and closes them all when the pipe wakes it.
  void Serve(int listener, int wakeRead, const std::string& greeting) {
    std::vector<int> clients;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wakeRead, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (int fd : clients) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) break;
      std::vector<int> kept;
      int disconnected = 0;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || ReadClient(fds[i].fd)) {
          kept.push_back(fds[i].fd);
        } else {
          close(fds[i].fd);
          ++disconnected;
        }
      }
      bool connected = false;
      if (fds[1].revents & POLLIN) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ssize_t sent = send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
          (void)sent;
          kept.push_back(client);
          connected = true;
        }
      }
      clients.swap(kept);
      _numClients.store(static_cast<int>(clients.size()));
      for (int i = 0; i < disconnected; ++i) KELVO_ENGINE_LOG_INFO("A debugger client disconnected.");
      if (connected) KELVO_ENGINE_LOG_INFO("A debugger client connected.");
    }
    for (int fd : clients) close(fd);
    _numClients.store(0);
    close(listener);
    close(wakeRead);
  }

  // Reads and discards what the client sent; false once it has closed its end.
  static bool ReadClient(int fd) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) return true;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  std::mutex _controlMutex;  // Start, Stop and the coordinate space; never held while logging
  bool _usable = false;
  std::atomic<bool> _started{false};
  CoordinateSpace _space = CoordinateSpace::OpenGl();  // x right, y up, z backward
  std::thread _thread;
  int _wakeWrite = -1;
  std::atomic<int> _numClients{0};
  std::atomic<uint16_t> _port{0};
};

EngineDebugServer& Instance() {
  static EngineDebugServer* server = new EngineDebugServer();  // never destroyed: Python objects may point to it
  return *server;
}

}  // namespace

DebugServer& GetProcessDebugServer() { return Instance(); }

void SetDebugServerUsable(bool usable) { Instance().SetUsable(usable); }

}  // namespace kelvo::engine
