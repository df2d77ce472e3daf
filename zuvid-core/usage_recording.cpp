/*
 * Builds a usage event, inserts it into the store and hands back its id, which ties the later
 * steps together: the page notice names the record by it, and the background lookup updates the
 * row under it. The record therefore has to be inserted before its lookup is started. The lookup
 * runs as a runtime task that owns what it needs, and a failed store write is logged rather than
 * ending the run.
 */
#include "zuvid-core/usage_recording.hpp"

#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core {

namespace {

const platform::runtime::Clock& system_clock() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const platform::runtime::SystemClock clock;
  return clock;
}

void run_reconcile(const ReconcileDeps& deps, const providers::ProviderClient& client,
                   const std::string& generation_id, const std::string& record_id,
                   const platform::runtime::CancelToken& shutdown) {
  // The waits add up: with delays of 2000 and 5000 ms the lookups come about 2 and 7 seconds after
  // the start. When the list runs out, the record keeps the figures it was inserted with.
  for (auto delay : deps.delays) {
    // True means shutdown cut the sleep short, so no further lookup is made.
    if (deps.sleeper->sleep_for(delay, shutdown)) return;
    auto looked_up = client.generation_usage(generation_id, shutdown);
    // A failed lookup and one that has no usage yet are treated alike: go on to the next wait.
    if (!looked_up || !looked_up.value()) continue;
    if (auto updated = deps.store->update_usage(record_id, *looked_up.value()); !updated) {
      log::warn(kLogTarget, "usage reconcile failed: " + updated.error().text());
    }
    // The job ends here even when the update failed; a store error is not retried.
    return;
  }
}

}  // namespace

RecordedUsage record_usage(storage::UsageStore& store, const std::string& session_id,
                           const std::string& run_id, std::optional<std::string> message_id,
                           providers::ProviderId provider, std::string model_requested,
                           std::string model_actual, providers::NormalizedUsage usage,
                           std::optional<std::string> fallback_reason,
                           const platform::runtime::Clock* clock) {
  storage::UsageEvent event;
  event.id = platform::text::new_uuid_v4();
  event.ts = (clock ? *clock : system_clock()).utc_now();
  event.session_id = session_id;
  event.run_id = run_id;
  event.message_id = std::move(message_id);
  event.provider = provider;
  event.model_requested = std::move(model_requested);
  event.model_actual = std::move(model_actual);
  event.usage = std::move(usage);
  event.fallback_reason = std::move(fallback_reason);
  // The id is copied before the insert, so the caller gets it whether or not the row was written.
  RecordedUsage recorded{event.id, std::nullopt};
  if (auto stored = store.insert(event); !stored) {
    // Logged before the error is moved into the result, because the text is read from it.
    log::warn(kLogTarget, "usage record failed: " + stored.error().text());
    recorded.failure = std::move(stored).error();
  }
  return recorded;
}

void report_unrecorded_usage(const RecordedUsage& recorded, EventSink& sink) {
  if (!recorded.failure) return;
  sink.emit(
      ZuvidEvent{ZuvidEvent::NotStored{"usage record " + recorded.id, recorded.failure->text()}});
}

bool spawn_usage_reconcile(const ReconcileDeps& deps,
                           std::shared_ptr<const providers::ProviderClient> client,
                           std::optional<std::string> generation_id, std::string record_id) {
  if (!generation_id || !client || !client->supports_generation_lookup() || deps.delays.empty()) {
    return false;
  }
  if (deps.runtime == nullptr || !deps.sleeper || !deps.store) return false;
  const auto shutdown = deps.runtime->shutdown_token();
  // The task can outlive this call and the run, so it captures copies and shared ownership, with
  // no references to locals. The id is dereferenced only after the check above found it present.
  auto handle = deps.runtime->spawn(
      "usage-reconcile", [deps, client = std::move(client), gen = std::move(*generation_id),
                          id = std::move(record_id), shutdown] {
        // A task must not throw: a fault of the client or the store ends this lookup only.
        try {
          run_reconcile(deps, *client, gen, id, shutdown);
        } catch (const std::exception& e) {
          log::warn(kLogTarget, std::string("usage reconcile failed: ") + e.what());
        }
      });
  // A refused task never runs, so the caller is told that no job was started.
  return !handle.refused();
}

bool spawn_usage_reconcile(const RunConfig& config,
                           std::shared_ptr<const providers::ProviderClient> client,
                           std::optional<std::string> generation_id, std::string record_id) {
  return spawn_usage_reconcile(
      ReconcileDeps{config.runtime, config.sleeper, config.usage_store, config.reconcile_delays},
      std::move(client), std::move(generation_id), std::move(record_id));
}

}  // namespace zz::zuvid_core
