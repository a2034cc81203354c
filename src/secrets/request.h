#pragma once
// The secret gate over a whole chat request: every text a client wrote that leaves for the
// upstream, found where it stands in the request, scanned decoded and, in mode Redact,
// rewritten in place.
#include <cstddef>
#include <string>

#include "secrets/options.h"
#include "secrets/report.h"
#include "secrets/scanner.h"
#include "types/chat.h"

namespace tollwick::secrets {

// Runs inspect() over each text a client wrote in `request`: message contents (text parts
// included), message names, tool descriptions, and the string values inside the raw JSON the
// request carries (assistant tool calls, their arguments included, and every kept unknown
// member). Findings are counted in `tally`; in mode Redact each is replaced by
// "[REDACTED:{rule}]" and the request stays valid to write. Returns how many were found; in
// mode Off nothing is read and 0 is returned.
std::size_t inspect_request(const Scanner& scanner, Mode mode, ChatCompletionRequest& request,
                            Tally& tally);

// The same for one JSON value carried as written (`raw` must be well-formed JSON). Each string
// in it is scanned decoded, so a secret written with escapes ("\u0041KIA...", "\/") is found.
// A string whose decoded text is itself a JSON array or object (tool call arguments) is read
// as JSON in turn. A string is scanned between the raw bytes around it (up to 512 on each
// side), so that the rules reading an assignment or a key file see the member's name and its
// neighbours; what is found there outside the string is left to the scan of its own string.
// In mode Redact only the strings that held a finding are written again (JSON-escaped by the
// system's one escaper); every other byte of `raw` stays as it was.
std::size_t inspect_json(const Scanner& scanner, Mode mode, std::string& raw, Tally& tally);

}  // namespace tollwick::secrets
