// The learned model capabilities across restarts: the "learned_caps" settings row, read once at
// start-up into the fallback bookkeeping and rewritten whole at the end of every run.
#pragma once

#include <optional>
#include <string_view>

#include "platform/text/result.hpp"
#include "providers/models.hpp"
#include "storage/store.hpp"

namespace zz::app::settings {

inline constexpr std::string_view kLearnedCapsKey = "learned_caps";

// Nothing when the row does not exist. A row whose text is not a map of ModelCaps fails with
// "json: {}" around the reader's message; there is no fallback to an empty map.
Result<std::optional<providers::LearnedCaps>, storage::StoreError> read_learned_caps(
    storage::Store& store);

// Writes the whole map as compact JSON under `key` (the run end passes kLearnedCapsKey).
Result<void, storage::StoreError> save_learned_caps(storage::Store& store, std::string_view key,
                                                    const providers::LearnedCaps& caps);

}  // namespace zz::app::settings
