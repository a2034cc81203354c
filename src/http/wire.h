#pragma once
// Text of the HTTP/1.1 wire shared by the server's protocols: request targets, header names,
// response heads. No I/O here.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/message.h"

namespace tollwick::http::detail {

// The path of a request target: the query string dropped; an absolute-form target
// ("http://host/path") reduced to its path.
std::string_view request_path(std::string_view target);

// The query string of a request target, without its '?': "" when there is none. A fragment
// (never sent by clients, but a target may carry one) is dropped.
std::string_view request_query(std::string_view target);

// 1xx, 204 and 304 answers carry no body and no length.
inline bool status_has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// Headers a protocol writes itself; a handler's own values for them are dropped.
bool is_connection_header(std::string_view lower_name);

// A header that would break the framing (CR, LF or NUL in its text, an empty name) is never
// written.
bool is_writable_header(const Header& header);

enum class BodyFraming { Length, Chunked, None };

// The headers added to every response, checked once and written as HTTP/1.1 lines
// ("name: value\r\n" each), names lower-cased; unwritable ones left out.
std::string common_block(const Headers& common);
// The same headers for HTTP/2: lower-cased names, unwritable and connection headers left out.
Headers common_list(const Headers& common);

// Appends an HTTP/1.1 response head: status line, the handler's headers, the common block,
// the framing, "connection: close" or "connection: keep-alive" when asked, and the date.
void append_head(std::string& out, unsigned status, const Headers& headers, std::string_view common,
                 BodyFraming framing, std::size_t length, bool close, bool keep_alive);

// Writes "{size in hex}\r\n" into `out` (at least 18 bytes); returns its length.
std::size_t chunk_size_line(std::size_t size, char* out);

// "Tue, 15 Nov 1994 08:12:31 GMT" for now, recomputed at most once a second per thread.
std::string_view http_date();

}  // namespace tollwick::http::detail
