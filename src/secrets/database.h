#pragma once
// Ownership and compilation of Hyperscan databases (block mode). Internal to the secret gate.
#include <hs/hs.h>

#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace tollwick::secrets::detail {

struct DatabaseFree {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
using Database = std::unique_ptr<hs_database_t, DatabaseFree>;

struct Pattern {
  const char* expression;  // NUL-terminated, Hyperscan syntax
  unsigned flags;          // HS_FLAG_* bits
  unsigned id;             // reported with each match
};

struct CompileError {
  std::string message;  // Hyperscan's text, e.g. "Missing close parenthesis for group ..."
  int index = -1;       // the pattern at fault, or -1 when the database as a whole failed
};

// Compiles the patterns into one block-mode database for the processor we run on.
[[nodiscard]] tl::expected<Database, CompileError> compile(std::span<const Pattern> patterns);

}  // namespace tollwick::secrets::detail
