#include "secrets/testing/requests.h"

#include "base/json_string.h"

namespace tollwick::secrets::testing {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

std::string request_with(Place place, std::string_view text, bool stream) {
  const std::string t = quoted(text);
  const auto in = [&](Place p, std::string_view otherwise) {
    return place == p ? t : quoted(otherwise);
  };
  const std::string arguments = "{\"path\":\"notes/today.md\"," +
                                in(Place::ArgumentKey, "content") + ":" +
                                in(Place::ToolCallArguments, "nothing secret") + "}";
  std::string body = "{\"model\":\"gpt-test\",";
  if (place == Place::UnknownRequestMember) {
    body += "\"metadata\":{\"note\":" + t + ",\"tags\":[\"a\",1]},";
  }
  body += "\"messages\":[";
  body += "{\"role\":\"system\",\"content\":\"You are a careful assistant.\"},";
  if (place == Place::TextPart) {
    body +=
        "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Look:\"},"
        "{\"type\":\"text\",\"text\":" +
        t + "}]},";
  } else if (place == Place::ImageUrl) {
    body +=
        "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Look:\"},"
        "{\"type\":\"image_url\",\"image_url\":{\"url\":" +
        t + "}}]},";
  } else {
    body += "{\"role\":\"user\",\"content\":" + in(Place::Content, "Please fix the build.") +
            ",\"name\":" + in(Place::Name, "ada") + "},";
  }
  body +=
      "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"call_1\","
      "\"type\":\"function\",\"function\":{\"name\":\"write_file\",\"arguments\":" +
      quoted(arguments) + "}}]";
  if (place == Place::UnknownMessageMember) body += ",\"refusal\":" + t;
  body += "},";
  body += "{\"role\":\"tool\",\"tool_call_id\":" + in(Place::ToolCallId, "call_1") +
          ",\"content\":" + in(Place::ToolResult, "written") + "}],";
  // One property only: the writer sorts a schema's keys, and a redacted name must not move.
  const std::string property = place == Place::ParameterText
                                   ? "{\"default\":" + t + ",\"description\":" + t + ",\"enum\":[" +
                                         t + "],\"type\":\"string\"}"
                                   : std::string("{\"type\":\"string\"}");
  body +=
      "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"write_file\","
      "\"description\":" +
      in(Place::ToolDescription, "Writes a file.") + ",\"parameters\":{\"properties\":{" +
      in(Place::ParameterKey, "content") + ":" + property + "},\"type\":\"object\"}}}]";
  if (place == Place::Stop) body += ",\"stop\":[\"\\n\\n\"," + t + "]";
  body += stream ? ",\"stream\":true}" : ",\"stream\":false}";
  return body;
}

}  // namespace tollwick::secrets::testing
