/*
 * Fetches listings and objects from an S3-compatible store over signed GETs. NewS3 checks the
 * settings and builds the client; List and GetBytes then both go through doRequest, which encodes
 * path and query once, has sign add the headers and hands the same strings to the HTTP client,
 * since the store recomputes the signature from what it receives. List decodes each answer into a
 * page and follows continuation tokens until no further page is announced or a bound is reached.
 * Get is GetBytes with the bytes put behind a Reader. Failures leave as exceptions, and a client
 * keeps no state between calls.
 */
#include "exports/s3.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include <openssl/evp.h>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"
#include "exports/s3backer.h"

namespace velx::exports {

namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

// Reads a body held in memory.
class memoryReader : public Reader {
 public:
  explicit memoryReader(std::string bytes) : m_bytes(std::move(bytes)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // m_at never passes the size, so the subtraction cannot wrap; at the end of the bytes take is
    // 0 and so is the result.
    const std::size_t take = std::min(n, m_bytes.size() - m_at);
    std::memcpy(buf, m_bytes.data() + m_at, take);
    m_at += take;
    return take;
  }

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string requestTime(base::TimePoint t) {
  // Rounded down first, because to_time_t may round or truncate a finer time as the library likes.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  // Mixed spellings such as "tRUE" and the empty text end here, and decodeListing then fails
  // instead of guessing.
  return std::nullopt;
}

// The store's own words in an error answer: what stands between <Message> and </Message>, else
// the whole text.
std::string errorMessage(std::string_view body) {
  body = base::TrimSpace(body);
  const std::size_t at = body.find("<Message>");
  if (at == std::string_view::npos) return std::string(body);
  std::string_view rest = body.substr(at + std::strlen("<Message>"));
  // A body cut at kErrorBodyShown may have lost its closing tag; find then gives npos and substr
  // keeps everything to the end.
  return std::string(rest.substr(0, rest.find("</Message>")));
}

// One decoded page. The defaults describe a last page without keys, so an IsTruncated element that
// is absent reads as "nothing follows".
struct listingPage {
  bool IsTruncated = false;
  std::string NextContinuationToken;
  std::vector<Object> Contents;
};

// The first bytes of an answer that is no listing, to say what came instead.
std::string answerStart(std::string_view body) {
  body = base::TrimSpace(body);
  constexpr std::size_t kShown = 64;
  return base::Quote(body.substr(0, std::min(body.size(), kShown))) +
         (body.size() > kShown ? "..." : "");
}

listingPage decodeListing(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  const pugi::xml_node root = doc.document_element();
  // An HTML page (a proxy's, a login portal's) or any other document is no empty listing.
  if (!parsed || std::string_view(root.name()) != "ListBucketResult") {
    throw base::Errorf("the store's answer is not a listing (it begins %s)", answerStart(xml));
  }
  listingPage page;
  // An absent element leaves false, while one that is present but blank reaches parseBool as ""
  // and fails the page.
  if (const pugi::xml_node t = root.child("IsTruncated")) {
    const std::string text(base::TrimSpace(t.text().get()));
    const std::optional<bool> b = parseBool(text);
    if (!b) throw base::Errorf("IsTruncated %q is not true or false", text);
    page.IsTruncated = *b;
  }
  // A missing element gives an empty node whose text is "", so neither this nor Key, Size and ETag
  // below need a null check.
  page.NextContinuationToken = root.child("NextContinuationToken").text().get();
  if (page.NextContinuationToken.size() > kMaxContinuationToken) {
    throw base::Errorf("the store's continuation token is %d bytes long, more than the %d taken",
                       page.NextContinuationToken.size(), kMaxContinuationToken);
  }
  for (const pugi::xml_node c : root.children("Contents")) {
    Object o;
    o.Key = c.child("Key").text().get();
    const std::string size(base::TrimSpace(c.child("Size").text().get()));
    // A blank or absent size stays 0; any other text must be a number as a whole: "12" gives 12,
    // "12kB" fails the page.
    if (!size.empty()) {
      const std::optional<std::int64_t> n = parseInt(size);
      if (!n) throw base::Errorf("Size %q of %q is not a whole number", size, o.Key);
      o.Size = *n;
    }
    o.ETag = StripQuotes(c.child("ETag").text().get());
    page.Contents.push_back(std::move(o));
  }
  return page;
}

}  // namespace

// ---- encoding and digests ----

std::string uriEncode(std::string_view text, bool encodeSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex. As
    // unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && !encodeSlash)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string canonicalQuery(const base::Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // a std::map: names in byte order
    // Sorted in a copy, as values is const. A list-type of 2 and a prefix of a/b give
    // "list-type=2&prefix=a%2Fb".
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& value : sorted) {
      if (!out.empty()) out.push_back('&');
      out += uriEncode(name, true);
      out.push_back('=');
      out += uriEncode(value, true);
    }
  }
  return out;
}

// Returns the 32 raw bytes, not hex: sign uses one result as the key of the next call. Zero bytes
// inside survive because every length is passed explicitly.
std::string hmacSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                sizeof out, &len) == nullptr) {
    throw base::Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hexSHA256(std::string_view bytes) { return SHA256Hex(bytes); }

std::optional<std::int64_t> parseInt(std::string_view text) {
  // from_chars accepts a leading "-" but no "+", so a plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "12a" yields 12 but is refused. 9223372036854775808, one past the largest value, fails through
  // ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- the client ----

api::HTTPSettings S3HTTPSettings() {
  api::HTTPSettings s;
  s.timeout = kS3RequestTimeout;
  // With this off, a 3xx answer comes back to doRequest, which reports where it pointed.
  s.followRedirects = false;
  return s;
}

std::shared_ptr<const S3> NewS3(std::string_view endpoint, std::string_view region,
                                std::string_view accessKey, std::string_view secretKey,
                                std::shared_ptr<const api::HTTPClient> http) {
  // Only this shortened view is parsed; the errors below quote the endpoint as the caller wrote
  // it.
  std::string_view trimmed = endpoint;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  base::URL url;
  try {
    url = base::ParseURL(trimmed);
  } catch (const std::exception&) {
    throw base::Errorf("endpoint must be http(s)://host[:port], got %q", endpoint);
  }
  if (url.Scheme.empty() || url.Host.empty()) {
    throw base::Errorf("endpoint must be http(s)://host[:port], got %q", endpoint);
  }
  // Endpoint is rebuilt from scheme and host alone, so a path let through here would be dropped
  // without a word.
  if (!url.Path.empty() && url.Path != "/") {
    throw base::Errorf("endpoint must not have a path, got %q", endpoint);
  }
  if (accessKey.empty() || secretKey.empty()) {
    throw base::Error("access key and secret key are required");
  }
  auto s3 = std::make_shared<S3>();
  s3->Endpoint = url.Scheme + "://" + url.Host;
  // The region is part of the signed scope and of the signing key, so an empty one is replaced
  // before any request.
  s3->Region = region.empty() ? "us-east-1" : std::string(region);
  s3->AccessKey = accessKey;
  s3->SecretKey = secretKey;
  // A client passed in keeps its own settings, redirects and time limit included.
  s3->HTTP = http ? std::move(http) : std::make_shared<const api::HTTPClient>(S3HTTPSettings());
  s3->now = [] { return std::chrono::system_clock::now(); };
  return s3;
}

// In an https Endpoint "://" is found at 5, so the host begins at 8. sign uses this one value for
// both the Host header and the canonical request, which must agree.
std::string S3::host() const {
  const std::size_t at = Endpoint.find("://");
  return Endpoint.substr(at == std::string::npos ? 0 : at + 3);
}

SigV4 S3::sign(api::HTTPRequest& request, std::string_view encodedPath,
               std::string_view canonicalQuery, std::string_view payloadHash) const {
  // The clock is read once, so the date cut from its first 8 characters matches the full time even
  // around midnight.
  const std::string when = requestTime(now());
  const std::string date = when.substr(0, 8);
  const std::string hostValue = host();
  request.headers.emplace_back("Host", hostValue);
  request.headers.emplace_back("X-Amz-Date", when);
  request.headers.emplace_back("X-Amz-Content-Sha256", std::string(payloadHash));

  SigV4 sig;
  // The header block ends in its own "\n" and Join adds another, which makes the blank line the
  // format wants before the list of signed headers. The header lines must keep the order of
  // kSignedHeaders.
  sig.CanonicalRequest = base::Join(
      {request.method, encodedPath, canonicalQuery,
       "host:" + std::string(base::TrimSpace(hostValue)) + "\nx-amz-content-sha256:" +
           std::string(base::TrimSpace(payloadHash)) + "\nx-amz-date:" + when + "\n",
       kSignedHeaders, payloadHash},
      "\n");
  const std::string scope = date + "/" + Region + "/s3/aws4_request";
  sig.StringToSign =
      base::Join({"AWS4-HMAC-SHA256", when, scope, hexSHA256(sig.CanonicalRequest)}, "\n");
  // Each digest is the key of the next step, so the order is fixed; the final key holds for one
  // date, region and service.
  std::string key = hmacSHA256("AWS4" + SecretKey, date);
  key = hmacSHA256(key, Region);
  key = hmacSHA256(key, "s3");
  key = hmacSHA256(key, "aws4_request");
  sig.Hex = Hex(hmacSHA256(key, sig.StringToSign));
  // Added last: it carries the signature and so cannot be among the signed headers.
  request.headers.emplace_back(
      "Authorization", base::Sprintf("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, "
                                     "Signature=%s",
                                     AccessKey, scope, kSignedHeaders, sig.Hex));
  return sig;
}

// A 404 wraps errObjectNotFound; another answer outside 2xx becomes "METHOD /path: HTTP nnn
// message" from the first kErrorBodyShown bytes of its body. A 2xx body larger than maxAnswer
// stops the transfer and is marked cut.
api::HTTPAnswer S3::doRequest(const base::Context& ctx, std::string_view method,
                              std::string_view bucket, std::optional<std::string_view> key,
                              const base::Values& query, std::size_t maxAnswer,
                              std::size_t expected) const {
  // Slashes in a key stay separators: bucket "b" with key "x y/z" gives "/b/x%20y/z". Without a
  // key the path ends at the bucket, the form List needs.
  std::string path = "/" + uriEncode(bucket, false);
  if (key) path += "/" + uriEncode(*key, false);
  const std::string cq = canonicalQuery(query);

  api::HTTPRequest request;
  request.method = method;
  request.url = Endpoint + path + (cq.empty() ? "" : "?" + cq);
  request.context = ctx;
  std::string body;
  bool tooLarge = false;
  // The sink holds references to body and tooLarge, so it must not outlive this call. Returning
  // false stops the transfer. With maxAnswer 10, 8 bytes held and a chunk of 5, take is 2 and the
  // answer counts as too large; a body of exactly 10 passes.
  request.bodySink = [&](long status, std::string_view chunk) {
    const bool ok = status >= 200 && status < 300;
    const std::size_t limit = ok ? maxAnswer : kErrorBodyShown;
    if (ok && body.empty() && expected > 0) body.reserve(std::min(expected, maxAnswer));
    const std::size_t take = std::min(chunk.size(), limit - std::min(limit, body.size()));
    body.append(chunk.substr(0, take));
    if (take < chunk.size()) {
      // An error body cut short merely shortens the message, so it is not marked.
      tooLarge = ok;
      return false;
    }
    return true;
  };
  // Comes after request.method is set, which sign reads, and gets the very path and query already
  // placed in the URL.
  sign(request, path, cq, kEmptyPayloadHash);

  api::HTTPAnswer answer = HTTP->Do(request);
  answer.body = std::move(body);
  answer.cut = answer.cut || tooLarge;
  // Tested ahead of the other errors so that callers can recognise errObjectNotFound. Without a
  // key the text starts "<bucket>/:".
  if (answer.status == 404) {
    throw base::Errorf("%s/%s: %w", bucket, key.value_or(""), base::Error(errObjectNotFound));
  }
  if (answer.status >= 200 && answer.status < 300) return answer;
  if (answer.status >= 300 && answer.status < 400) {
    // A signature holds only for the address it names, so a redirect is never followed.
    const std::string location = answer.Header("Location");
    throw base::Errorf("%s %s: HTTP %d, a redirect %s; redirects are not followed", method, path,
                       answer.status,
                       location.empty() ? std::string("without a location")
                                        : "to " + base::EscapeControls(location));
  }
  throw base::Errorf("%s %s: HTTP %d %s", method, path, answer.status,
                     base::EscapeControls(errorMessage(answer.body)));
}

void S3::List(const base::Context& ctx, std::string_view bucket, std::string_view prefix,
              const KeyFn& fn) const {
  std::string token;
  // The digest of every token sent: one that comes round again would loop.
  std::set<std::string> tokens;
  std::int64_t pages = 0, emptyPages = 0;
  for (;;) {
    base::Values query{{"list-type", {"2"}}, {"max-keys", {"1000"}}};
    if (!prefix.empty()) query["prefix"] = {std::string(prefix)};
    if (!token.empty()) query["continuation-token"] = {token};
    const api::HTTPAnswer answer = doRequest(ctx, "GET", bucket, std::nullopt, query,
                                             static_cast<std::size_t>(kMaxListingBytes));
    listingPage page;
    // Errors about the page gain the bucket and prefix here; fn is called outside this try, so its
    // exceptions are not rewrapped.
    try {
      if (answer.cut) {
        throw base::Errorf("the page is larger than %d bytes", kMaxListingBytes);
      }
      page = decodeListing(answer.body);
    } catch (const std::exception& e) {
      throw base::Errorf("listing %s/%s: %w", bucket, prefix, e);
    }
    // The page is decoded whole before this, so a malformed one passes none of its keys to fn,
    // though keys of earlier pages are already out.
    for (const Object& o : page.Contents) fn(o.Key, o.Size, o.ETag);
    if (!page.IsTruncated || page.NextContinuationToken.empty()) return;
    // Only pages that announce another are counted, since the last one has returned above. With
    // MaxEmptyListingPages at 1000, the 1000th such page without keys throws.
    ++pages;
    if (page.Contents.empty()) ++emptyPages;
    if (pages >= MaxListingPages || emptyPages >= MaxEmptyListingPages) {
      throw base::Errorf("the store's listing of %s/%s did not end after %d pages", bucket, prefix,
                         pages);
    }
    token = page.NextContinuationToken;
    // A digest takes 64 characters where a token may take 8192 bytes; insert reports false for one
    // already in the set.
    if (!tokens.insert(hexSHA256(token)).second) {
      throw base::Errorf("listing %s/%s: the store sent a continuation token it had sent before",
                         bucket, prefix);
    }
  }
}

std::pair<GetResult, std::string> S3::GetBytes(const base::Context& ctx, std::string_view bucket,
                                               std::string_view key, std::int64_t limit) const {
  // A negative limit becomes 0, which accepts an empty body alone.
  limit = std::clamp<std::int64_t>(limit, 0, kMaxObjectBytes);
  const auto bounded = static_cast<std::size_t>(limit);
  // The default limit says nothing about the object's size, so 0 is passed as expected then;
  // otherwise each small object would reserve 128 MiB.
  api::HTTPAnswer answer =
      doRequest(ctx, "GET", bucket, key, {}, bounded, limit < kMaxObjectBytes ? bounded : 0);
  if (answer.cut) {
    // The text names the limit in force, while the attached cause lets callers test for
    // errObjectTooLarge.
    throw base::Errorf("reading %s: %w", key,
                       base::Error(base::Sprintf("the object is larger than %d bytes", limit),
                                   std::make_exception_ptr(base::Error(errObjectTooLarge))));
  }
  GetResult r;
  r.ContentEncoding = answer.Header("Content-Encoding");
  r.ETag = StripQuotes(answer.Header("ETag"));
  const std::string length = answer.Header("Content-Length");
  // This is the header's claim, not a count of the bytes read; an unreadable length becomes -1
  // just like a missing one.
  r.Size = length.empty() ? -1 : parseInt(base::TrimSpace(length)).value_or(-1);
  for (const auto& [name, value] : answer.headers) {
    // Header names may come in any case; lowered, "X-Amz-Meta-Mode" matches the prefix and is
    // stored as "mode".
    const std::string lower = base::ToLower(name);
    if (!base::HasPrefix(lower, kMetaPrefix) || value.empty()) continue;
    r.Meta.emplace(lower.substr(kMetaPrefix.size()), value);  // the first value stays
  }
  // The bytes travel in the pair's second half, so Body is a valid reader already at its end, not
  // null.
  r.Body = std::make_unique<memoryReader>(std::string());  // read already
  return {std::move(r), std::move(answer.body)};
}

GetResult S3::Get(const base::Context& ctx, std::string_view bucket, std::string_view key) const {
  std::pair<GetResult, std::string> got = GetBytes(ctx, bucket, key);
  got.first.Body = std::make_unique<memoryReader>(std::move(got.second));
  // got.first is a member of a local, not a local itself, so without std::move the return would
  // ask for a copy, which its unique_ptr forbids.
  return std::move(got.first);
}

}  // namespace velx::exports
