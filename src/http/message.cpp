/*
 * Scans headers in order, matching names byte for byte.
 */
#include "http/message.h"

namespace tollwick::http {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // Points into `headers`, so a reallocation invalidates it.
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

}  // namespace tollwick::http
