// URL parsing and status reason phrases for the outgoing client. Kept free of Asio so it
// compiles in a blink.
#include <arpa/inet.h>

#include <charconv>

#include "base/ascii.h"
#include "http/client.h"

namespace tollwick::http {
namespace {

// Returns tl::unexpected rather than an expected, so the result converts straight into the return
// type of parse_url.
tl::unexpected<ClientError> invalid(std::string detail) {
  return tl::unexpected(
      ClientError{ClientError::Kind::InvalidUrl, "invalid URL: " + std::move(detail)});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Path and query go on the request line as they are, except bytes that cannot stand there:
// tabs and line breaks are dropped (they are never part of a URL), other controls, blanks,
// non-ASCII bytes and a few delimiters are percent-encoded, so a URL can never split the
// request line.
void append_target(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // `ch` keeps the byte for copying. `c` is its unsigned twin, because a plain char may be
  // negative from 0x80 up, which would spoil both the range tests and the index into kHex.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // '%' is not in this list, so escapes already in the URL pass through and are not encoded
    // twice: "%20" stays "%20".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      // High half first, then low half: a blank (0x20) becomes "%20", and the UTF-8 pair C3 A9
      // becomes "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Used for names and dotted IPv4 addresses only; a bracketed IPv6 literal is checked by inet_pton
// instead. Non-ASCII letters fail here, so an international name must arrive in its ASCII form.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

tl::expected<Url, ClientError> parse_url(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return invalid("empty URL");

  auto scheme_end = text.find("://");
  // Without "://" there is nothing to resolve the text against, so "/path" and "example.com" both
  // end here.
  if (scheme_end == std::string_view::npos) return invalid("relative URL without a base");
  std::string_view scheme = text.substr(0, scheme_end);
  Url url;
  if (ascii_iequals(scheme, "http")) {
    url.https = false;
  } else if (ascii_iequals(scheme, "https")) {
    url.https = true;
  } else {
    return invalid("unsupported scheme `" + std::string(scheme) + "`");
  }
  text.remove_prefix(scheme_end + 3);

  // A query or fragment may follow the host with no slash between, so all three delimiters end the
  // authority. With none of them, npos makes the authority the whole remaining text and `rest`
  // stays empty.
  auto authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return invalid("credentials in the URL are not supported");
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // The colons of an IPv6 address would be taken for the port separator, so the bracketed form has
  // its own branch.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    // The brackets are left out of the stored host: "[::1]:8080" gives host "::1" and port text
    // "8080".
    host = authority.substr(1, close - 1);
    // inet_pton needs a terminated string, which a view into the URL is not. `addr` serves only
    // the check; the host is kept as text.
    std::string literal(host);
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return invalid("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid port number");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Without a colon, npos makes the host the whole authority. An IPv6 address lacking its
    // brackets, such as "::1", splits at the last colon, and the colon left in the host is then
    // refused by is_host_char.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!is_host_char(c)) return invalid("invalid host character");
    }
  }
  if (host.empty()) return invalid("empty host");
  url.host.reserve(host.size());
  for (char c : host) url.host += ascii_lower(c);

  url.port = url.https ? 443 : 80;
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Three ways to fail: no digits or a number too big for `unsigned` (ec), text after the digits
    // such as "80a" (end), or a value that would not fit the 16-bit port, such as 70000. The range
    // test must come before the cast below, which would turn 70000 into 4464.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
        port_text.front() == '+') {
      return invalid("invalid port number");
    }
    if (value == 0) return invalid("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }

  // The fragment never travels.
  rest = rest.substr(0, rest.find('#'));
  // A request target has to start with a slash: an empty rest gives "/", and "?q=1" gives "/?q=1".
  if (rest.empty() || rest.front() != '/') url.target = "/";
  append_target(url.target, rest);
  return url;
}

// The views point to string literals, so they stay valid for good. A code not listed gives an
// empty view, and status_line then writes the code and its blank with no phrase after them.
std::string_view canonical_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace tollwick::http
