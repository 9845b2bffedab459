// A small reader of S3-compatible object stores: path-style GET requests (the bucket is the
// first path segment) signed with AWS Signature Version 4, listings through ListObjectsV2 and
// object reads with their metadata. It sends nothing but GETs without a body, follows no
// redirect (a signature is valid only for the address it names) and traces no request, so the
// store's keys appear in no text.
//
// Signature Version 4, service "s3", as sent:
//   canonical request  METHOD \n encoded path \n canonical query \n
//                      host:<host[:port]>\n x-amz-content-sha256:<payload hash>\n
//                      x-amz-date:<YYYYMMDDTHHMMSSZ>\n \n
//                      host;x-amz-content-sha256;x-amz-date \n payload hash
//   string to sign     AWS4-HMAC-SHA256 \n request time \n <date>/<region>/s3/aws4_request \n
//                      hex SHA-256 of the canonical request
//   signing key        HMAC chain from "AWS4"+secret over date, region, "s3", "aws4_request"
//   Authorization      AWS4-HMAC-SHA256 Credential=<access key>/<scope>,
//                      SignedHeaders=<list>, Signature=<hex HMAC of the string to sign>
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "base/url.h"
#include "exports/format.h"

namespace velx::exports {

// Every 404 answer wraps it: "<bucket>/<key>: object not found".
inline constexpr base::Sentinel errObjectNotFound("object not found");
// A body longer than the reader's limit wraps it.
inline constexpr base::Sentinel errObjectTooLarge("the object is larger than its limit");

// The SHA-256 of an empty body, the payload hash of every request sent here.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The time limit of one request (connecting, sending and reading the whole answer) of the
// client NewS3 makes.
inline constexpr std::chrono::seconds kS3RequestTimeout{600};
// The largest object body read into memory: twice the largest block any reader of a part
// takes. A larger object fails to read rather than fill the memory.
inline constexpr std::int64_t kMaxObjectBytes = std::int64_t{128} << 20;
// The largest listing page read.
inline constexpr std::int64_t kMaxListingBytes = std::int64_t{16} << 20;
// The most pages one listing follows: those of the most block objects a volume can number
// (2^32, by their 8-hex-digit names) and its control files, at the 1,000 keys a page asks for.
inline constexpr std::int64_t kMaxListingPages = ((std::int64_t{1} << 32) + 2 + 999) / 1000 + 1;
// The most pages of a listing that bring no key while they say more follows: a store that
// answers so without end is followed no further.
inline constexpr std::int64_t kMaxEmptyListingPages = 1000;
// The longest continuation token sent back (stores send a few hundred bytes at most).
inline constexpr std::size_t kMaxContinuationToken = 8192;
// How much of an error answer's body is shown.
inline constexpr std::size_t kErrorBodyShown = 2048;

struct Object {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;  // quotes removed
};

struct GetResult {
  // The answer's body. Block objects are a block's size, so it is read into memory whole and
  // Body reads from there; dropping the result closes it.
  std::unique_ptr<Reader> Body;
  std::int64_t Size = -1;       // the answer's Content-Length; -1 when none was sent
  std::string ContentEncoding;  // as sent, possibly a comma-separated list
  std::string ETag;             // white space and double quotes removed at both ends
  // Every x-amz-meta-* header with a value, by its lower-case name without the prefix; the
  // first value counts.
  std::map<std::string, std::string> Meta;
};

// What sign worked out, kept for whoever checks the signature.
struct SigV4 {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Hex;  // the signature
};

// One store, as NewS3 makes it. Nothing changes after that, so it serves any number of tasks.
class S3 {
 public:
  using KeyFn = std::function<void(const std::string& key, std::int64_t size,
                                   const std::string& etag)>;

  std::string Endpoint;  // scheme://host[:port], no path, no final "/"
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::shared_ptr<const api::HTTPClient> HTTP;
  std::function<base::TimePoint()> now;  // dates the signatures
  // The bounds of one listing (kMaxListingPages, kMaxEmptyListingPages); a listing past either
  // fails "the store's listing of <bucket>/<prefix> did not end after %d pages".
  std::int64_t MaxListingPages = kMaxListingPages;
  std::int64_t MaxEmptyListingPages = kMaxEmptyListingPages;

  // Lists every object under prefix, page by page, calling fn for each in the store's order.
  // An exception from fn stops the listing and leaves as it is.
  void List(const base::Context& ctx, std::string_view bucket, std::string_view prefix,
            const KeyFn& fn) const;
  // One object; its body is read into memory (at most kMaxObjectBytes).
  GetResult Get(const base::Context& ctx, std::string_view bucket, std::string_view key) const;
  // One object and its bytes; the result's body is already read. At most limit bytes are read
  // (and one more looked at): a longer body stops the transfer and fails wrapping
  // errObjectTooLarge. A limit below kMaxObjectBytes is the size the object should have.
  std::pair<GetResult, std::string> GetBytes(const base::Context& ctx, std::string_view bucket,
                                             std::string_view key,
                                             std::int64_t limit = kMaxObjectBytes) const;

  // One signed GET of the bucket, or of a key in it, with a query; a 2xx answer is returned,
  // anything else thrown as described in s3.cpp. maxAnswer bounds the body read; a 2xx body
  // reserves expected bytes when it begins (a block's listed size: read without regrowing).
  api::HTTPAnswer doRequest(const base::Context& ctx, std::string_view method,
                            std::string_view bucket, std::optional<std::string_view> key,
                            const base::Values& query, std::size_t maxAnswer,
                            std::size_t expected = 0) const;
  // Sets Host, X-Amz-Date, X-Amz-Content-Sha256 and Authorization on request.
  SigV4 sign(api::HTTPRequest& request, std::string_view encodedPath,
                 std::string_view canonicalQuery, std::string_view payloadHash) const;
  // The host of the endpoint as written, with its port when it names one.
  std::string host() const;
};

// Checks and completes a store's settings. The endpoint loses every final "/"; it must be a URL
// with a scheme and a host and no path. Without an HTTP client one is made that follows no
// redirect and limits each request to kS3RequestTimeout.
std::shared_ptr<const S3> NewS3(std::string_view endpoint, std::string_view region,
                                std::string_view accessKey, std::string_view secretKey,
                                std::shared_ptr<const api::HTTPClient> http = nullptr);

// The settings of NewS3's own client, for a caller that makes its own (another trust, say).
api::HTTPSettings S3HTTPSettings();

// Byte by byte: A-Z, a-z, 0-9, "-", ".", "_", "~" stay, "/" stays unless encodeSlash, every
// other byte becomes "%XX" (upper-case hex).
std::string uriEncode(std::string_view text, bool encodeSlash);
// Names in byte order, each name's values in byte order, pairs uriEncode'd (slashes encoded)
// as name=value, joined by "&"; "" for no values.
std::string canonicalQuery(const base::Values& values);
std::string hmacSHA256(std::string_view key, std::string_view message);
// A base-10 integer with an optional sign, the whole text (as the store's metadata and sizes
// are written); nullopt otherwise.
std::optional<std::int64_t> parseInt(std::string_view text);
std::string hexSHA256(std::string_view bytes);

}  // namespace velx::exports
