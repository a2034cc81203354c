#pragma once
// Protocol-neutral request and response values shared by the server side (HTTP/1.1 and h2c)
// and the outgoing client.
#include <string>
#include <string_view>
#include <vector>

namespace tollwick::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

using Headers = std::vector<Header>;

// The first value of header `name` (lower case), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// How the connection received a request's body.
enum class BodyState {
  Complete,  // the whole body is in `body`
  TooLarge,  // the body was longer than the route's limit (RoutePolicy::body_limit)
  Failed,    // the body could not be received for another reason (`body_error` says why)
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query string
  std::string query;   // the query string without its '?': "" when the target has none
  Headers headers;     // names lower-cased, in arrival order
  std::string body;    // up to the body limit
  BodyState body_state = BodyState::Complete;
  std::string body_error;  // the cause when body_state is Failed

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

}  // namespace tollwick::http
