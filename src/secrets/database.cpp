/*
 * Turns a list of patterns into one Hyperscan database, splitting them into the parallel arrays
 * the library takes, where index i of each describes pattern i. The caller gets either the owned
 * database or an error that no longer depends on the library's memory.
 */
#include "secrets/database.h"

#include <vector>

namespace tollwick::secrets::detail {

tl::expected<Database, CompileError> compile(std::span<const Pattern> patterns) {
  std::vector<const char*> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (const auto& p : patterns) {
    expressions.push_back(p.expression);
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  const hs_error_t rc =
      hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db, &error);
  if (rc != HS_SUCCESS) {
    // The message must be copied before hs_free_compile_error releases it.
    CompileError out{error != nullptr && error->message != nullptr ? error->message
                                                                   : "cannot compile the patterns",
                     error != nullptr ? error->expression : -1};
    hs_free_compile_error(error);
    return tl::unexpected(std::move(out));
  }
  return Database(db);
}

}  // namespace tollwick::secrets::detail
