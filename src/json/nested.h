#pragma once
// A string of a JSON text whose content is itself a JSON document (a tool call's arguments), read
// as that document straight from the text, without decoding the string first: its strings are
// decoded twice in one pass, and a string in them that holds a document in turn three times,
// and so on. A document written into a string three levels deep costs one pass over its bytes,
// not three.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/walk.h"

namespace tollwick::json {

// The string whose content starts at text[begin] (just past its opening quote), read as the JSON
// document its decoded content holds, when that content starts with '{' or '[' after white
// space. The document's copy is written to `out` from `at` on: each string in it decoded, and
// each string (not a key) whose content holds a document in turn read the same way while
// `levels` allows (1: the document's own strings are not read as documents). `out` must have
// room for the string's text from `at` on (the copy is never longer).
//
// Returns nullopt, with nothing of `out` before `at` changed, when the content does not start
// with a container, is not a document, or is written in a way this reader leaves to the
// decode-then-walk path (a \u escape outside a string's text, a string of a document escaped
// at a level other than its own): the caller then decodes the string and reads it as it would
// have, which gives the same copy wherever this reader gives one.
// Whether a decoded text starts with '{' or '[' after white space: what a string must start with
// to be read as a document.
bool starts_like_document(std::string_view text);

std::optional<TakenString> read_nested(std::string_view text, std::size_t begin, std::string& out,
                                       std::size_t at, int levels);

}  // namespace tollwick::json
