// A one-connection HTTP server on 127.0.0.1 that sends an answer's headers and the start of its
// body, then goes quiet until it is destroyed: a client's time limit runs out while it reads the
// body.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velx::testing {

// One background thread plays the server, and the destructor is the only thing that ends its
// stall. It accepts a single connection, so a client that reconnects gets no second answer.
class StallingServer {
 public:
  StallingServer() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // writes it back into addr for Base().
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(m_listener, 4) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("StallingServer: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }

  ~StallingServer() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between Serve's test of
      // m_stop and its sleep.
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    // Ends an accept that no client ever answered; without it the join would hang.
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  void Serve() {
    int conn = accept(m_listener, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The header promises 100 bytes but only the 5 of {"a": follow, so the client keeps waiting
    // for 95 more.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
    (void)!send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stop; });
    close(conn);
  }

  int m_listener = -1;
  int m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace velx::testing
