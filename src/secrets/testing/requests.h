#pragma once
// Chat request bodies with a given text in each place where a client writes text, for the
// tests of the secret gate over whole requests (the walk, and the server end to end).
#include <string>
#include <string_view>

namespace tollwick::secrets::testing {

enum class Place {
  Content,               // a user message's content
  TextPart,              // a text part of a user message's content
  Name,                  // a user message's name
  ToolResult,            // a tool message's content
  ToolCallArguments,     // a value inside an assistant tool call's arguments
  ToolDescription,       // a tool function's description
  UnknownRequestMember,  // a string inside a member the records do not know, at the top
  UnknownMessageMember,  // a member the records do not know, on the assistant message
};

struct PlaceName {
  const char* name;
  Place place;
};
inline constexpr PlaceName kPlaces[] = {
    {"message content", Place::Content},
    {"text part", Place::TextPart},
    {"message name", Place::Name},
    {"tool result", Place::ToolResult},
    {"tool call arguments", Place::ToolCallArguments},
    {"tool description", Place::ToolDescription},
    {"unknown request member", Place::UnknownRequestMember},
    {"unknown message member", Place::UnknownMessageMember},
};

// A request body (a short agent conversation: system, user, assistant tool call, tool result,
// one tool) with `text` in `place` and ordinary texts everywhere else.
std::string request_with(Place place, std::string_view text, bool stream = false);

}  // namespace tollwick::secrets::testing
