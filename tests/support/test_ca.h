// A throwaway certificate authority made with OpenSSL when first asked for, so no key is kept in
// the repository.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace velx::testing {

class TestCA {
 public:
  // Makes a self-signed authority (EC P-256), a server certificate for 127.0.0.1, ::1 and
  // localhost signed by it, and a self-signed certificate that is not an authority.
  TestCA();

  // One instance per test process; making keys takes a moment.
  static const TestCA& Shared();

  // PEM texts.
  const std::string& caPem() const { return m_caPem; }
  const std::string& serverPem() const { return m_serverPem; }
  const std::string& serverKeyPem() const { return m_serverKeyPem; }
  const std::string& leafPem() const { return m_leafPem; }
  const std::string& leafKeyPem() const { return m_leafKeyPem; }

  // The same texts as files: ca.pem, server.pem, server-key.pem, leaf.pem, leaf-key.pem.
  std::string caFile() const { return m_dir / "ca.pem"; }
  std::string serverFile() const { return m_dir / "server.pem"; }
  std::string serverKeyFile() const { return m_dir / "server-key.pem"; }
  std::string leafFile() const { return m_dir / "leaf.pem"; }
  std::string leafKeyFile() const { return m_dir / "leaf-key.pem"; }
  const std::string& dir() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  std::string m_caPem, m_serverPem, m_serverKeyPem, m_leafPem, m_leafKeyPem;
};

}  // namespace velx::testing
