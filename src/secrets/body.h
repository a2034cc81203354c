#pragma once
// The secret gate over a JSON body that is about to leave for a peer: the chat request as
// written, or a relayed request as its client sent it. Every string value and every object key
// is scanned, decoded, wherever it stands; there is no list of places to keep in step with the
// request formats.
#include <cstddef>
#include <optional>
#include <string>

#include "json/walk.h"
#include "secrets/options.h"
#include "secrets/report.h"
#include "secrets/scanner.h"

namespace tollwick::secrets {

// Scans `body`, which must be one JSON value, in one pass of the scanner over a copy in which
// each string stands decoded in place (escapes resolved, so "\u0041KIA..." is an AWS key id):
// a string's rules see its member key and the members around it. A string whose decoded text
// is itself a JSON array or object (tool call arguments) is read as JSON in turn, four levels
// deep at most. What is found outside the strings (in a number, between members) is not a
// finding. Findings are counted in `tally`; in mode Redact each string that held one is
// written again, JSON-escaped, with "[REDACTED:{rule}]" in place of each finding, and every
// other byte of `body` stays as it was. Returns how many were found, or nullopt when `body` is
// not JSON (then it is unchanged). Mode Off reads nothing and returns 0. The copy and the
// walk's state are reused per thread.
//
// `observer`, when given, is told about the body's own strings, keys and scalars during the
// walk (not those of strings read as JSON), so that a caller learns what it needs of the body
// (a relay, its model) from the same walk.
std::optional<std::size_t> inspect_body(const Scanner& scanner, Mode mode, std::string& body,
                                        Tally& tally, json::WalkVisitor* observer = nullptr);

}  // namespace tollwick::secrets
