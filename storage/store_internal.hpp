// Helpers shared by the store's source files: error propagation and binding in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/sqlite.hpp"

// Returns the failure of an SqlResult expression from the enclosing function.
#define ZZ_SQL_TRY(expr)                                    \
  do {                                                      \
    auto zz_sql_try_result = (expr);                        \
    if (!zz_sql_try_result) {                               \
      return zz::err(std::move(zz_sql_try_result).error()); \
    }                                                       \
  } while (false)

namespace zz::storage::detail {

inline SqlResult<void> bind_one(Stmt& s, int i, std::string_view v) { return s.bind_text(i, v); }
inline SqlResult<void> bind_one(Stmt& s, int i, const std::string& v) { return s.bind_text(i, v); }
inline SqlResult<void> bind_one(Stmt& s, int i, const char* v) { return s.bind_text(i, v); }
inline SqlResult<void> bind_one(Stmt& s, int i, std::int64_t v) { return s.bind_int64(i, v); }
inline SqlResult<void> bind_one(Stmt& s, int i, double v) { return s.bind_double(i, v); }
template <class T>
SqlResult<void> bind_one(Stmt& s, int i, const std::optional<T>& v) {
  if (!v) return s.bind_null(i);
  return bind_one(s, i, *v);
}

}  // namespace zz::storage::detail

namespace zz::storage {

// Binds the values as ?1, ?2, ... in order.
template <class... Values>
SqlResult<void> bind_all(Stmt& stmt, const Values&... values) {
  int index = 0;
  SqlResult<void> result;
  // Stops at the first failure.
  ((result.ok() ? (result = detail::bind_one(stmt, ++index, values), 0) : 0), ...);
  return result;
}

}  // namespace zz::storage
