/*
 * Sorts SQLite's primary result codes into the few kinds a caller can act on, and gives each kind
 * a fixed word.
 */
#include "storage/store_error.hpp"

#include <sqlite3.h>

namespace zz::storage {

std::string_view store_error_kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::busy:
      return "busy";
    case StoreErrorKind::full:
      return "full";
    case StoreErrorKind::io:
      return "io";
    case StoreErrorKind::constraint:
      return "constraint";
    case StoreErrorKind::corrupt:
      return "corrupt";
    case StoreErrorKind::bad_data:
      return "bad data";
    case StoreErrorKind::other:
      // With no default label, a compiler that checks enum switches can report a newly added kind
      // left out here.
      break;
  }
  return "other";
}

// Extended codes must be reduced first: SQLITE_IOERR_READ (266) matches no case and gives other,
// while its low byte, 10, gives io.
StoreErrorKind sql_error_kind(int primary_code) {
  switch (primary_code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreErrorKind::busy;
    case SQLITE_FULL:
      return StoreErrorKind::full;
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return StoreErrorKind::io;
    case SQLITE_CONSTRAINT:
      return StoreErrorKind::constraint;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreErrorKind::corrupt;
    default:
      return StoreErrorKind::other;
  }
}

}  // namespace zz::storage
