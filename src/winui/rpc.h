// The desktop app's connection to the resident agent: one socket, requests numbered one by one
// and written whole, a reader task that hands each answer to its waiting call by id and each
// event to the page, and every waiting call failed when the connection ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "platform/fd.h"
#include "winui/agent_caller.h"

namespace velx::winui {

class client final : public AgentCaller, public std::enable_shared_from_this<client> {
 public:
  // An event's name and its raw JSON payload.
  using EventFunction = std::function<void(const std::string& name, const std::string& payload)>;
  // Called once, on the reader's task, when the connection has ended.
  using DownFunction = std::function<void(client* c, const std::exception_ptr& readError)>;

  // Connects to the agent's socket at path within limit and starts the reader. Throws when the
  // socket cannot be reached, and when the process listening there is not of this user (nothing
  // is sent to it).
  static std::shared_ptr<client> dial(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit, EventFunction onEvent,
                                      DownFunction onDown);

  ~client() override;

  std::string call(std::string_view method, std::string_view params,
                   base::Duration limit) override;
  // Ends the connection; waiting calls fail and onDown runs. Returns once the reader has ended
  // (at once when called by the reader's own callbacks).
  void close() override;
  bool isClosed() const;

 private:
  client(platform::Fd conn, std::string path, EventFunction onEvent, DownFunction onDown);
  void read();
  void deliver(const std::string& line);

  platform::Fd m_conn;
  const std::string m_path;
  std::mutex m_wmu;  // held while one request line is written
  std::atomic<std::int64_t> m_seq{0};
  // Guards m_pending and m_closed; never held while writing, reading or delivering.
  mutable std::mutex m_pmu;
  std::map<std::int64_t, std::shared_ptr<std::promise<base::Json>>> m_pending;
  bool m_closed = false;
  EventFunction m_onEvent;
  DownFunction m_onDown;

  // Guards m_readerDone; the reader's last step sets it.
  std::mutex m_doneMu;
  std::condition_variable m_doneCv;
  bool m_readerDone = false;
  std::thread::id m_readerId;
};

// Starts the agent program (VELLUMIX_AGENT_EXE, else velx-agent in dir) detached, with no
// arguments, in its own folder, its output appended to agent.log in appDir. Throws the reason
// when it cannot start ("<path> is missing").
void startAgent(const std::filesystem::path& dir, const std::filesystem::path& appDir);

// Whether an agent program of dir (velx-agent there) runs as this user in this login session
// and listens on socket, the one the app dials.
bool agentProcessRunning(const std::filesystem::path& dir, const std::filesystem::path& socket);

}  // namespace velx::winui
