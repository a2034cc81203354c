#pragma once
// Chat request bodies with a given text in each place where a client writes text, for the
// tests of the secret gate over whole requests (the walk, and the server end to end).
#include <cstddef>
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
  ArgumentKey,           // a key inside an assistant tool call's arguments
  ParameterKey,          // a property's name in a tool's parameters schema
  ParameterText,         // a property's description, default and enum in that schema
  ImageUrl,              // a user message's image part's URL
  Stop,                  // a stop sequence
  ToolCallId,            // a tool message's tool_call_id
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
    {"tool call arguments' key", Place::ArgumentKey},
    {"tool parameters' property name", Place::ParameterKey},
    {"tool parameters' description, default and enum", Place::ParameterText},
    {"image URL", Place::ImageUrl},
    {"stop sequence", Place::Stop},
    {"tool call id", Place::ToolCallId},
};

// How many times the text stands in the request at `place` (a schema's description, default
// and enum hold it three times).
inline std::size_t occurrences(Place place) { return place == Place::ParameterText ? 3 : 1; }

// A request body (a short agent conversation: system, user, assistant tool call, tool result,
// one tool) with `text` in `place` and ordinary texts everywhere else.
std::string request_with(Place place, std::string_view text, bool stream = false);

}  // namespace tollwick::secrets::testing
