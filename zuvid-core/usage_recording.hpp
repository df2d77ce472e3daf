// Usage recording: one usage record per model call that produced something, and the late
// correction of an estimated record from the provider's own statistics of the generation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/provider_client.hpp"
#include "storage/usage_store.hpp"
#include "zuvid-core/event_sink.hpp"

namespace zz::zuvid_core {

struct RunConfig;

inline constexpr std::string_view kLogTarget = "zuvid_core";

// The id of a usage record, and the store's failure when the row was not written.
struct RecordedUsage {
  std::string id;
  std::optional<storage::UsageStoreError> failure;
};

// Writes one record with a fresh UUID v4 id and the current UTC time (from `clock`, the system
// clock when null). A store failure is logged as a warning, "usage record failed: usage store:
// ...", and returned beside the id, so the run can tell the page the record was not kept.
RecordedUsage record_usage(storage::UsageStore& store, const std::string& session_id,
                           const std::string& run_id, std::optional<std::string> message_id,
                           providers::ProviderId provider, std::string model_requested,
                           std::string model_actual, providers::NormalizedUsage usage,
                           std::optional<std::string> fallback_reason,
                           const platform::runtime::Clock* clock = nullptr);

// A usage record the store did not keep, told to the page as "not_stored" (the failure was
// logged when it happened); nothing for a kept record.
void report_unrecorded_usage(const RecordedUsage& recorded, EventSink& sink);

// What a reconciliation job needs besides the client and the ids.
struct ReconcileDeps {
  platform::runtime::Runtime* runtime = nullptr;  // borrowed; outlives every job
  std::shared_ptr<platform::runtime::Sleeper> sleeper;
  std::shared_ptr<storage::UsageStore> store;
  std::vector<std::chrono::milliseconds> delays;
};

// Starts a job of its own on the runtime when there is a generation id, the client can look
// generations up and there are waits; the caller does not wait. The job sleeps each wait in
// turn and asks for the generation's statistics; the first answer with usage replaces the
// record's counts and cost (a failure is logged, "usage reconcile failed: ...") and ends the
// job. It outlives its run and stops only with the runtime's shutdown. Returns whether a job
// was started.
bool spawn_usage_reconcile(const ReconcileDeps& deps,
                           std::shared_ptr<const providers::ProviderClient> client,
                           std::optional<std::string> generation_id, std::string record_id);
bool spawn_usage_reconcile(const RunConfig& config,
                           std::shared_ptr<const providers::ProviderClient> client,
                           std::optional<std::string> generation_id, std::string record_id);

}  // namespace zz::zuvid_core
