/*
 * Runs an S3 server under Node as a child process and stores objects in it over HTTP. The
 * constructor picks a loopback port, builds the argument and environment arrays, forks, executes
 * Node in the child and polls the port until an HTTP reply arrives, so a constructed object has a
 * server that answers. Put turns the key into a request path and sends it over one client, made on
 * first use and shared under a mutex. The destructor drops that client first, then ends the child
 * with SIGTERM, or with SIGKILL if it stays.
 */
#include "support/s3rver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velx::testing {
namespace {

using namespace std::chrono_literals;

// The timeout message in the constructor spells this limit out as text, so change the two
// together.
constexpr auto kStartLimit = 20s;

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the braces, which asks the kernel to choose one; getsockname then reads
  // back its choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Any HTTP status counts, a 403 as much as a 200: the Result is false only when no response came,
// as with a refused connection while Node is still loading.
bool answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  return static_cast<bool>(client.Get("/"));
}

}  // namespace

S3rver::S3rver(std::string bucket) : m_bucket(std::move(bucket)), m_port(freePort()) {
  const std::string data = m_dir / "data";
  const std::string log = m_dir / "s3rver.log";
  const std::vector<std::string> argv = {
      "/usr/bin/node",     VELX_NODE_MODULES "/s3rver/bin/s3rver.js",
      "--directory",       data,
      "--address",         "127.0.0.1",
      "--port",            std::to_string(m_port),
      "--silent",          "--configure-bucket",
      m_bucket};
  // These pointers borrow from the strings in argv, which must outlive the execve. Both arrays are
  // filled before the fork because the child may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText = {"NODE_OPTIONS=--openssl-legacy-provider"};
  for (char** e = environ; *e != nullptr; ++e) {
    // 13 is the length of "NODE_OPTIONS=" with its equals sign. An inherited entry is dropped so
    // that the one set above is the only one Node sees.
    if (std::strncmp(*e, "NODE_OPTIONS=", 13) != 0) envText.emplace_back(*e);
  }
  std::vector<char*> env;
  // Taken only once envText is complete, since growing the vector can move its strings and leave
  // earlier pointers dangling.
  for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  const pid_t parent = ::getpid();
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (m_pid == 0) {
    // Only async-signal-safe calls from here on. The server ends with this test's thread.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(127);
    }
    // The death signal covers only a parent that ends after prctl. One that ended between fork and
    // prctl shows as a changed getppid, and the child then exits by itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    ::execve(argv[0].c_str(), args.data(), env.data());
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (!answers(m_port)) {
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, so a failed
    // start, such as exit code 127 from the child branch, is reported at once with the log.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("s3rver ended at start: " + ReadFile(log));
    }
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("s3rver did not answer within 20 s: " + ReadFile(log));
    }
    std::this_thread::sleep_for(50ms);
  }
}

S3rver::~S3rver() {
  m_client.reset();
  // kill reads 0 as the whole process group and -1 as every process it may signal, so neither may
  // reach it.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // 500 rounds of 10 ms give the server about five seconds to end; the waitpid that sees it end
  // also reaps it.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

std::string S3rver::Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void S3rver::Put(std::string_view key, std::string_view bytes,
                 const std::map<std::string, std::string>& meta,
                 std::string_view contentEncoding) {
  httplib::Headers headers;
  for (const auto& [name, value] : meta) headers.emplace("x-amz-meta-" + name, value);
  if (!contentEncoding.empty()) headers.emplace("Content-Encoding", std::string(contentEncoding));
  // The key goes into the path encoded, slashes kept.
  std::string path = "/" + m_bucket + "/";
  for (const char ch : key) {
    // Where char is signed, a byte above 0x7F would be negative, which isalnum does not accept.
    // The key "a b+c/d" becomes "a%20b%2Bc/d".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-._~/", ch) != nullptr) {
      path.push_back(ch);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      path += esc;
    }
  }
  // Held through the request as well as the client's creation, so PUTs from several threads go out
  // one after another.
  std::lock_guard lock(m_mu);
  if (!m_client) {
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    m_client->set_keep_alive(true);
    m_client->set_tcp_nodelay(true);  // else each PUT waits for a delayed acknowledgement
  }
  const httplib::Result r =
      m_client->Put(path, headers, std::string(bytes), "application/octet-stream");
  if (!r || r->status != 200) {
    throw std::runtime_error("s3rver refused PUT " + path + ": " +
                             (r ? std::to_string(r->status) + " " + r->body : "no answer"));
  }
}

}  // namespace velx::testing
