// s3rver, the S3 peer of the export tests: a fake object store from npm, run with Node on a free
// loopback port over a temporary folder, with one bucket. It checks no signature.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace httplib {
class Client;
}

namespace velx::testing {

class S3rver {
 public:
  // Starts s3rver with the bucket and waits until it answers (throws when it does not within
  // 20 s). NODE_OPTIONS=--openssl-legacy-provider: without it, its continuation tokens crash on
  // Node 20.
  explicit S3rver(std::string bucket = "bucket");
  // Ends it.
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Endpoint() const;
  const std::string& Bucket() const { return m_bucket; }

  // PUTs an object into the bucket; meta names the x-amz-meta-* headers without the prefix.
  // Throws unless it is stored. One connection serves every PUT.
  void Put(std::string_view key, std::string_view bytes,
           const std::map<std::string, std::string>& meta = {},
           std::string_view contentEncoding = "");

 private:
  std::string m_bucket;
  TempDir m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
  std::mutex m_mu;  // guards m_client
  std::unique_ptr<httplib::Client> m_client;
};

}  // namespace velx::testing
