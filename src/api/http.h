// A small HTTP(S) client over libcurl: one request and answer shape for the control plane, the
// release feeds, certificate fetches and downloads.
//
// Settings fixed per client: TLS 1.2 or newer, extra root certificates added to the system's,
// verification optionally off, proxies from the usual environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy) unless noProxy is set, HTTP/2 when the server offers it
// over TLS, redirects followed for GET and HEAD only unless switched off (at most 10; `Authorization` never goes to
// another scheme, host or port), one overall time limit per request or none. Each request may
// carry a context that abandons it when it ends.
//
// A keep-alive client keeps idle connections for reuse by any thread: at most 32 in all and 16
// per origin (scheme, host and port), each closed after 90 s idle. A client without keep-alive
// opens a fresh connection for every request and closes it after the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

struct x509_st;  // OpenSSL's X509

namespace velx::api {

// Certificates parsed from PEM text, to be trusted besides the system's roots.
class CertPool {
 public:
  // Every CERTIFICATE block of pem that parses; other blocks and broken certificates are
  // skipped.
  static std::shared_ptr<const CertPool> FromPEM(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  std::size_t size() const noexcept { return m_certs.size(); }
  // Owned by the pool.
  const std::vector<x509_st*>& certs() const noexcept { return m_certs; }

 private:
  CertPool() = default;
  std::vector<x509_st*> m_certs;
};

struct TLSSettings {
  std::shared_ptr<const CertPool> extraRoots{};  // null: the system's roots alone
  bool insecure = false;                         // no verification of the server's certificate
};

struct HTTPPoolLimits {
  std::size_t maxIdle = 32;
  std::size_t maxIdlePerHost = 16;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPSettings {
  TLSSettings tls{};
  bool keepAlive = true;
  std::chrono::milliseconds timeout{0};  // the whole exchange, answer included; 0 = none
  // No proxy for any host, whatever the environment says (this computer never has one).
  bool noProxy = false;
  bool httpsRedirectsOnly = false;  // a redirect to anything but https fails the request
  // https alone, for the request itself and every redirect.
  bool httpsOnly = false;
  // The answer's headers must arrive within this (0: no limit); the body may then take as
  // long as it takes, unless timeout says otherwise. A late answer fails as TransportTimeout.
  std::chrono::milliseconds headerTimeout{0};
  // Set: TCP keep-alive probes start after the connection has been idle this long, so a peer
  // that vanished during a long silent wait ends the request instead of holding it for ever.
  std::chrono::seconds tcpKeepAliveIdle{0};
  // Set: a transfer on which no byte moved either way for this long (whole seconds, at least
  // one) ends as TransportTimeout, however long the whole exchange may take.
  std::chrono::seconds stallTimeout{0};
  // Off: no redirect is followed, whatever the method; a 3xx is returned as the answer (with
  // redirectURL). For requests valid only at the address they name, such as signed ones.
  bool followRedirects = true;
  HTTPPoolLimits pool{};
};


// Receives the final answer's body as it arrives, given the answer's status; returning false
// stops the transfer. It must not throw.
using BodySink = std::function<bool(long status, std::string_view chunk)>;
// Receives the final answer's status and headers once they are complete, before its body;
// returning false stops the transfer. It must not throw.
using HeadersSink = std::function<bool(long status, const HTTPHeaders& headers)>;

struct HTTPRequest {
  std::string method{};  // upper case, as sent
  std::string url{};
  HTTPHeaders headers{};  // sent as given; a Range header makes a ranged GET
  // The body, if any: bytes in memory, or a stream of streamSize bytes.
  std::optional<std::string> body{};
  std::istream* stream = nullptr;
  std::int64_t streamSize = 0;
  // The answer's body is cut after this many bytes (0: no limit); the answer is still returned.
  std::size_t maxAnswer = 0;
  // The transfer is abandoned the moment this context ends, and Do throws the context's error
  // instead of a transport or read failure. A context that has ended already sends nothing.
  base::Context context{};
  // Set: the body goes here, up to maxAnswer, instead of into HTTPAnswer::body.
  BodySink bodySink{};
  HeadersSink headersSink{};
  // Set: once the answer's headers have come, a body that sends no byte for this long is
  // abandoned and Do throws ReadFailure ("no data for <time>"); a stalled peer never holds the
  // request for ever.
  std::chrono::milliseconds idleTimeout{0};
};

struct HTTPAnswer {
  long status = 0;
  HTTPHeaders headers;  // of the final answer
  std::string body;
  bool cut = false;      // the body reached maxAnswer and was not read further
  bool stopped = false;  // the body sink stopped the transfer
  // Where an unfollowed redirect points (absolute), or "".
  std::string redirectURL;
  // The address that gave this answer: the request's, or the last redirect's target.
  std::string finalURL;

  // The first value of a header, matched in any case, or "".
  std::string Header(std::string_view name) const;
};

// No answer came: the request could not be sent, the connection failed or was refused, TLS
// failed, or the server went away before the answer's headers. The text is
// `METHOD "URL": reason`. A certificate that failed verification is kept as the cause, a
// CertificateFailure.
class TransportFailure : public base::Error {
 public:
  TransportFailure(std::string method, std::string url, const std::string& reason,
                   std::exception_ptr cause = nullptr);
  const std::string& method() const noexcept { return m_method; }
  const std::string& url() const noexcept { return m_url; }
  // Why, without the request: "cannot connect to 127.0.0.1:1: connection refused".
  const std::string& reason() const noexcept { return m_reason; }

 private:
  std::string m_method, m_url, m_reason;
};

// The time limit ran out before the answer's headers arrived.
class TransportTimeout : public TransportFailure {
 public:
  using TransportFailure::TransportFailure;
};

// The server's certificate did not verify. The text begins "failed to verify certificate: ".
class CertificateFailure : public base::Error {
 public:
  CertificateFailure(long verifyResult, const std::string& reason);
  // OpenSSL's verification result (X509_V_ERR_*); 0 when the certificate chain verified but
  // another check (such as the host name) failed.
  long verifyResult() const noexcept { return m_verifyResult; }
  // Whether the chain ends at an authority that nothing here trusts (or at a self-signed
  // certificate).
  bool UnknownAuthority() const noexcept;

 private:
  long m_verifyResult;
};

// The answer's headers arrived, but reading its body failed (the time limit running out
// included). The text is `reading the answer to METHOD "URL": reason`.
class ReadFailure : public base::Error {
 public:
  ReadFailure(const std::string& method, const std::string& url, const std::string& reason);
};

// Whether the address's host names this computer: localhost, 127.0.0.0/8 or [::1].
bool LoopbackURL(std::string_view url);

class HTTPClient {
 public:
  explicit HTTPClient(HTTPSettings settings);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and reads its answer, whatever its status. Safe to call from any number
  // of threads at once. Throws TransportFailure (or TransportTimeout) when no answer came,
  // ReadFailure when its body could not be read, the request context's base::Cancelled or
  // base::DeadlineExceeded when that ended first.
  HTTPAnswer Do(const HTTPRequest& request) const;

  const HTTPSettings& settings() const noexcept { return m_settings; }

  // Idle connections kept for reuse right now.
  std::size_t IdleConnections() const;

 private:
  struct Pool;
  HTTPSettings m_settings;
  std::unique_ptr<Pool> m_pool;  // null without keep-alive
};

}  // namespace velx::api
