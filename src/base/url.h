// URLs shaped like Go's net/url: parsing, the standard written form, escaping and query texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velx::base {

// The user part of a URL, decoded.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool HasPassword = false;

  // The escaped written form, "name" or "name:password".
  std::string String() const;
};

// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // what follows "scheme:" when it does not begin with "/"
  std::optional<Userinfo> User;
  std::string Host;         // host or host:port; an IPv6 address in brackets
  std::string Path;         // decoded
  std::string RawPath;      // the encoded path when it differs from the default encoding of Path
  bool OmitHost = false;    // "scheme:/path": no authority at all
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // encoded, without the "?"
  std::string Fragment;     // decoded, without the "#"
  std::string RawFragment;  // the encoded fragment when it differs from the default encoding

  // Host without the port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port of Host without the colon, or "".
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The standard written form (Go's URL.String).
  std::string String() const;
  // String with the password, when there is one, replaced by "xxxxx".
  std::string Redacted() const;
  // The query's parameters; malformed pairs are dropped.
  std::map<std::string, std::vector<std::string>> Query() const;
  bool IsAbs() const { return !Scheme.empty(); }
};

// Go's url.Parse: an absolute URL or a relative reference (empty scheme). Throws Error with Go's
// texts: `parse "://x": missing protocol scheme`, `parse "http://a b": invalid character " " in
// host name`, `parse "http://h:abc": invalid port ":abc" after host`, `parse "a/b:c": first path
// segment in URL cannot contain colon` (relative references only), `parse "http://[::1": missing
// ']' in host`, `parse "%zz": invalid URL escape "%zz"`, `parse "a\n": net/url: invalid control
// character in URL`, `parse "http://a b@h": net/url: invalid userinfo`.
URL ParseURL(std::string_view text);

using Values = std::map<std::string, std::vector<std::string>>;

// Escapes for a query component (space as "+") and for a path segment (space as "%20").
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);
// The inverses; a malformed escape throws Error `invalid URL escape "%zz"`.
std::string QueryUnescape(std::string_view text);
std::string PathUnescape(std::string_view text);

// Go's url.ParseQuery: pairs separated by "&"; throws Error on the first malformed pair
// (a bad escape, or `invalid semicolon separator in query`).
Values ParseQuery(std::string_view query);
// An address of a service as the programs accept one: written with "http://" or "https://", a
// host and no user part, in the standard form without blanks around it or slashes at its end;
// nullopt for anything else.
std::optional<std::string> ServiceAddress(std::string_view value);

// The refusal of a value that is no service address, named as the user gave it ("--api",
// "VELX_API_BASE"): `<name> "<value>": must be a full http:// or https:// URL`, the value's
// password masked, since a refused address may carry one.
std::string NotAServiceAddress(std::string_view name, std::string_view value);

// Every address in text (after each "://") with a user part keeps its user and has the
// password replaced by "xxxxx"; a user part without a password is itself the credential (a
// token) and is replaced whole. The user part runs to the last "@" of the authority, as address
// parsers read it. All other bytes stay as they are: an address is not rewritten into its
// standard form, and addresses inside longer texts and lists are masked too. For every text
// that names an address and leaves the program: a message, a log line, a report.
std::string MaskAddressSecrets(std::string_view text);

// Go's url.Values.Encode: "k=v&k2=v2" in key order (byte order), QueryEscape'd.
std::string EncodeQuery(const Values& values);

}  // namespace velx::base
