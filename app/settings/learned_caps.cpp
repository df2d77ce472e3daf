/*
 * Moves the learned capabilities between the store's settings table and their JSON text, passing
 * on store errors and wrapping a parse failure as one.
 */
#include "app/settings/learned_caps.hpp"

#include <string>

namespace zz::app::settings {

Result<std::optional<providers::LearnedCaps>, storage::StoreError> read_learned_caps(
    storage::Store& store) {
  auto row = store.read_setting(kLearnedCapsKey);
  if (!row) return zz::err(std::move(row).error());
  // A missing row is a success with an empty optional, which the caller can tell from a row that
  // holds an empty map.
  if (!row->has_value()) return std::optional<providers::LearnedCaps>();
  // Parsed after the store's lock is released.
  auto caps = providers::deserialize_learned_caps(**row);
  if (!caps) return zz::err(storage::StoreError::json(std::move(caps).error().message));
  return std::optional<providers::LearnedCaps>(std::move(caps).value());
}

Result<void, storage::StoreError> save_learned_caps(storage::Store& store, std::string_view key,
                                                    const providers::LearnedCaps& caps) {
  std::string text;
  providers::serialize_model_caps(text, caps);
  auto changed = store.upsert_setting(key, text);
  if (!changed) return zz::err(std::move(changed).error());
  return {};
}

}  // namespace zz::app::settings
