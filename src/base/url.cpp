/*
 * Turns URL text into decoded parts and back, following the rules of Go's net/url. ParseURL cuts
 * off the fragment and hands the remainder to parse, which takes away scheme, query and authority
 * in turn until only the path is left. Both directions rest on shouldEscape: escape asks it what
 * to write as %XX, and unescape asks it what a host may hold. A path or fragment whose spelling
 * differs from the default encoding is kept raw beside its decoded form, so URL::String can write
 * it again. Queries stay encoded until parseQueryInto splits them. The address functions at the
 * end accept service addresses and hide credentials in text.
 */
#include "base/url.h"

#include "base/errors.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velx::base {
namespace {

// The part of a URL a text belongs to; the same byte is treated differently in each. A "/" stays
// bare in Path but becomes %2F in PathSegment, and only QueryComponent pairs a space with "+".
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a digit that isHex has accepted, as no other byte is refused here. Both cases work: 'c'
// and 'C' give 12.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != set.npos;
}

// ASCII only and independent of the locale, so the bytes of a UTF-8 sequence are not letters here
// and end up escaped.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape: whether c must be written as %XX in the given part of a URL.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // A host allows the sub-delimiters, ":" and the brackets of an IP literal (and Go adds <>").
  if ((mode == Encoding::Host || mode == Encoding::Zone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (oneOf(c, "-_.~")) return false;  // unreserved
  if (oneOf(c, "$&+,/:;=?@")) {        // reserved: each part allows a few as they are
    switch (mode) {
      case Encoding::Path:
        // A bare "?" would end the path and start the query; "/" stays because a Path holds whole
        // segments with their separators.
        return c == '?';
      case Encoding::PathSegment:
        // Here "/" is data inside one segment, so it must not look like a separator.
        return oneOf(c, "/;,?");
      case Encoding::UserPassword:
        // Each of these would move a boundary: "@" ends the user part, ":" splits name from
        // password, "/" and "?" end the authority.
        return oneOf(c, "@/?:");
      case Encoding::QueryComponent:
        return true;
      case Encoding::Fragment:
        return false;
      // Host and Zone arrive here only with "/", "?" or "@", the reserved bytes their own list
      // above leaves out, and go on to be escaped.
      default:
        break;
    }
  }
  if (mode == Encoding::Fragment && oneOf(c, "!()*")) return false;
  // What is left is escaped, among it the space, "%", control bytes and everything from 0x80 up.
  return true;
}

// Works on bytes, not characters: a two-byte UTF-8 letter 0xC3 0xA9 becomes "%C3%A9".
std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Goes over the text twice. The first pass checks every escape and, for hosts, every bare byte,
// and throws before any output exists; the second can then read two digits after each "%" without
// checking bounds again.
std::string unescape(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused, and substr shortens the
      // quoted piece to what is there.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        throw Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // In a host, %-escapes are for non-ASCII bytes only, and %25 for a zone's percent sign.
      if (mode == Encoding::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80, so "%41" in a host ends here while "%C3"
        // passes.
        throw Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A zone may escape a percent sign, a space, or a byte a host could hold bare: "%41" is
      // accepted, "%2F" is not, since "/" has to be escaped in a host.
      if (mode == Encoding::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Encoding::Host)) {
          throw Error("invalid URL escape " + Quote(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up may stand unescaped in a host; the check concerns ASCII such as a space.
    if ((mode == Encoding::Host || mode == Encoding::Zone) &&
        static_cast<unsigned char>(c) < 0x80 && shouldEscape(static_cast<unsigned char>(c), mode)) {
      throw Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is a valid encoded path or fragment as it stands.
bool validEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The listed bytes pass even where escape would encode them, so a raw path "/a!b" counts as
    // valid although the default form is "/a%21b". A "%" passes without a look at its digits; the
    // callers run unescape for that.
    if (!oneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, mode)) return false;
  }
  return true;
}

// ":digits" or "".
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Only the form is checked, so a lone ":" passes as well as ":8080".
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks at the still encoded text, which is why "%" is in the set. "@" is allowed because
// parseAuthority splits at the last one, leaving earlier ones in the user part.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && !oneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// Returns the host decoded, with port and brackets still in place; splitHostPort takes them off
// later. The port is checked before decoding, so an escape cannot supply its colon.
std::string parseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    // An IP literal, "[fe80::1]", "[fe80::1%25en0]" or "[fe80::1]:80".
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) throw Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      throw Error("invalid port " + Quote(colonPort) + " after host");
    }
    std::size_t zone = host.substr(0, close).find("%25");
    // The three pieces follow different escape rules, so each is decoded alone:
    // "[fe80::1%25en0]:80" gives "[fe80::1", "%en0" and "]:80".
    if (zone != std::string_view::npos) {
      return unescape(host.substr(0, zone), Encoding::Host) +
             unescape(host.substr(zone, close - zone), Encoding::Zone) +
             unescape(host.substr(close), Encoding::Host);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      throw Error("invalid port " + Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Encoding::Host);
}

// Splits at the last "@": in "a@b@h" the user is "a@b" and the host "h". The host is parsed first,
// so when both halves are bad the host's error is the one reported.
void parseAuthority(std::string_view authority, URL& url) {
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    url.Host = parseHost(authority);
    return;
  }
  url.Host = parseHost(authority.substr(at + 1));
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) throw Error("net/url: invalid userinfo");
  Userinfo user;
  // The first colon separates the two, so a password may contain further colons. They are split
  // before decoding, which keeps an escaped "%3A" in a name from acting as the separator.
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    user.Username = unescape(userinfo, Encoding::UserPassword);
  } else {
    user.Username = unescape(userinfo.substr(0, colon), Encoding::UserPassword);
    user.Password = unescape(userinfo.substr(colon + 1), Encoding::UserPassword);
    // Set even for "u:@h", so that an empty password is written back with its colon.
    user.HasPassword = true;
  }
  url.User = std::move(user);
}

// The scheme before the first ":", when the text starts with one; a leading ":" has none.
std::string_view splitScheme(std::string_view raw, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot begin a scheme: "1a:b" has none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) throw Error("missing protocol scheme");
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    // Any other byte before a colon, such as the "/" in "/a:b", means the text has no scheme.
    break;
  }
  rest = raw;
  return {};
}

// Expects text without a fragment, which ParseURL fills in. Each step shortens rest, so the order
// matters: the query must be gone before the authority and path are read, or its slashes and
// colons would be taken for theirs.
URL parse(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, a UTF-8 byte would be negative where char is signed and count as a control
    // character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw Error("net/url: invalid control character in URL");
    }
  }
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  url.Scheme = ToLower(splitScheme(raw, rest));
  // Only a single "?" at the very end counts: "a?" sets ForceQuery, while "a?b?" has the query
  // "b?".
  if (HasSuffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!HasPrefix(rest, "/")) {
    if (!url.Scheme.empty()) {
      // A rootless path is opaque (RFC 3986), as in mailto:someone@example.com.
      url.Opaque = rest;
      return url;
    }
    // Avoid confusion with a malformed scheme such as cache_object:foo/bar.
    if (Contains(rest.substr(0, rest.find('/')), ":")) {
      throw Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    parseAuthority(authority, url);
  } else if (!url.Scheme.empty() && HasPrefix(rest, "/")) {
    url.OmitHost = true;
  }
  url.Path = unescape(rest, Encoding::Path);
  // Kept only when encoding Path again would not give the same text: "/a%2Fb" decodes to "/a/b",
  // and the difference between the two slashes survives only in RawPath.
  if (escape(url.Path, Encoding::Path) != rest) url.RawPath = rest;
  return url;
}

// Go's splitHostPort of a URL's Host.
void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  std::size_t colon = host.rfind(':');
  // The digit check keeps an IPv6 colon from being taken for a port: the last colon of "[::1]" is
  // followed by "1]", so nothing is cut off.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (HasPrefix(host, "[") && HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
}

// Adds to values and never throws for a malformed pair: the pair is skipped and reading goes on.
// firstError may be null to ignore such pairs; otherwise it must start empty and receives only the
// first message.
void parseQueryInto(Values& values, std::string_view query, std::string* firstError) {
  while (!query.empty()) {
    std::string_view key = query;
    if (std::size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (Contains(key, ";")) {
      if (firstError && firstError->empty()) *firstError = "invalid semicolon separator in query";
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first "=", so "a=b=c" gives the value "b=c"; a key without "=" gets an empty
    // value.
    if (std::size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    try {
      // Both halves are decoded before the map is touched, so a bad value does not leave its key
      // behind with an empty list.
      std::string k = QueryUnescape(key);
      std::string v = QueryUnescape(value);
      values[k].push_back(std::move(v));
    } catch (const Error& e) {
      if (firstError && firstError->empty()) *firstError = e.what();
    }
  }
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = escape(Username, Encoding::UserPassword);
  if (HasPassword) out += ":" + escape(Password, Encoding::UserPassword);
  return out;
}

std::string URL::Hostname() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(port);
}

// RawPath is only a hint: it is used when it still decodes to Path. Code that changes Path and
// leaves an old RawPath therefore gets the default encoding of the new Path, and a malformed
// RawPath falls through the same way.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, Encoding::Path)) {
    try {
      if (unescape(RawPath, Encoding::Path) == Path) return RawPath;
    } catch (const Error&) {
    }
  }
  // The default encoding would turn the lone "*" into "%2A".
  if (Path == "*") return "*";
  return escape(Path, Encoding::Path);
}

// Treats RawFragment as EscapedPath treats RawPath: used only while it decodes to Fragment.
std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Encoding::Fragment)) {
    try {
      if (unescape(RawFragment, Encoding::Fragment) == Fragment) return RawFragment;
    } catch (const Error&) {
    }
  }
  return escape(Fragment, Encoding::Fragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) {
          out += User->String();
          out += '@';
        }
        if (!Host.empty()) out += escape(Host, Encoding::Host);
      }
    }
    std::string path = EscapedPath();
    // Without the slash a rootless path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as the first segment of a relative path would read as a scheme.
      if (Contains(std::string_view(path).substr(0, path.find('/')), ":")) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

// Changes a copy, so this URL keeps its password. The mask is all letters, which escape leaves
// alone.
std::string URL::Redacted() const {
  if (!User || !User->HasPassword) return String();
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

Values URL::Query() const {
  Values values;
  parseQueryInto(values, RawQuery, nullptr);
  return values;
}

// The fragment is cut at the first "#" before anything else is read, so a "?" or "/" behind it
// belongs to the fragment. An error in the front part quotes only that part, a fragment error the
// whole text.
URL ParseURL(std::string_view text) {
  std::string_view beforeFragment = text;
  std::string_view fragment;
  bool hasFragment = false;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    beforeFragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }
  URL url;
  try {
    url = parse(beforeFragment);
  } catch (const Error& e) {
    throw Error("parse " + Quote(beforeFragment) + ": " + e.what());
  }
  if (!hasFragment || fragment.empty()) return url;
  try {
    url.Fragment = unescape(fragment, Encoding::Fragment);
  } catch (const Error& e) {
    throw Error("parse " + Quote(text) + ": " + e.what());
  }
  if (escape(url.Fragment, Encoding::Fragment) != fragment) url.RawFragment = fragment;
  return url;
}

std::string QueryEscape(std::string_view text) { return escape(text, Encoding::QueryComponent); }
std::string PathEscape(std::string_view text) { return escape(text, Encoding::PathSegment); }
std::string QueryUnescape(std::string_view text) {
  return unescape(text, Encoding::QueryComponent);
}
std::string PathUnescape(std::string_view text) { return unescape(text, Encoding::PathSegment); }

// Reads the whole query before throwing, and the valid pairs are then lost; URL::Query is the
// variant that keeps them.
Values ParseQuery(std::string_view query) {
  Values values;
  std::string error;
  parseQueryInto(values, query, &error);
  if (!error.empty()) throw Error(error);
  return values;
}

// Values of one key keep their list order, and a key with an empty list writes nothing. Testing
// out for emptiness is enough to place "&", since each pair writes at least its "=".
std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escapedKey = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escapedKey;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

namespace {

// Ends the authority part of an address: its path, query or fragment, or a blank or control
// byte (which no address holds, and which ends an address inside a longer text).
bool endsAuthority(char c) {
  auto b = static_cast<unsigned char>(c);
  return c == '/' || c == '?' || c == '#' || c == ' ' || b < 0x20 || b == 0x7F;
}

}  // namespace

std::optional<std::string> ServiceAddress(std::string_view value) {
  std::string_view v = TrimSpace(value);
  // Only an address written with "//" after the scheme has a host part; "https:/h" and
  // "https:h" are paths, whatever a lenient parser makes of them.
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || v.substr(colon + 1, 2) != "//") return std::nullopt;
  URL u;
  try {
    u = ParseURL(v);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (u.Scheme != "http" && u.Scheme != "https") return std::nullopt;
  if (u.Hostname().empty() || u.User.has_value()) return std::nullopt;
  std::string out = u.String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string NotAServiceAddress(std::string_view name, std::string_view value) {
  return std::string(name) + " " + Quote(MaskAddressSecrets(value)) +
         ": must be a full http:// or https:// URL";
}

std::string MaskAddressSecrets(std::string_view text) {
  constexpr std::string_view kMarker = "://";
  constexpr std::string_view kHidden = "xxxxx";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at)) {
    std::size_t begin = at + kMarker.size();
    std::size_t end = begin;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    std::string_view authority = text.substr(begin, end - begin);
    std::size_t userEnd = authority.rfind('@');
    at = begin;
    if (userEnd == std::string_view::npos || userEnd == 0) continue;
    std::size_t colon = authority.substr(0, userEnd).find(':');
    std::size_t secret = begin + (colon == std::string_view::npos ? 0 : colon + 1);
    out.append(text.substr(copied, secret - copied));
    out.append(kHidden);
    copied = begin + userEnd;
    at = copied;  // the host may hold the next address's start ("h,https://...")
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velx::base
