#include "keystore/secret_service_client.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "keystore/secret_wipe.hpp"
#include "platform/text/utf8.hpp"

namespace zz::keystore {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kContentType = "application/octet-stream";
// The worker's own timer answers a request that ran out of time; the caller waits this much
// longer only in case the worker's thread itself is held up.
constexpr std::chrono::milliseconds kCallerMargin{500};

std::string describe(const GError* error) {
  const std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return fmt::format("Couldn't access platform storage: {}", message);
  }
  return fmt::format("Platform failure: {}", message);
}

KeyringError failure(std::string message) { return KeyringError{false, std::move(message)}; }

KeyringError no_answer(std::chrono::milliseconds bound) {
  return KeyringError{true, fmt::format("{} (no reply within {} ms)", kKeyringNoAnswer,
                                        static_cast<long long>(bound.count()))};
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

enum class Op { Open, Get, Set, Delete };

// What a request yields: an error, or the secret (a read) or whether an item was found (a
// delete).
struct Reply {
  std::optional<KeyringError> error;
  std::optional<std::string> secret;
  bool found = false;
};

// Where the worker puts the answer and the caller waits for it; the first answer counts, a
// later one (the request's own end after its timer already answered) is dropped.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Reply reply;

  void answer(Reply r) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        reply = std::move(r);
        done = true;
        cv.notify_all();
        return;
      }
    }
    if (r.secret) wipe(*r.secret);
  }
};

}  // namespace

// The client's thread: a main context of its own on which every libsecret call is made and
// every answer arrives. The open service is touched on this thread only.
struct SecretServiceClient::Worker {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  SecretService* service = nullptr;
  gulong owner_handler = 0;
  std::thread thread;

  Worker() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      drop_service(service);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Worker() {
    // Quit from inside the loop: a quit from here could come before the loop started running.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    thread.join();
    // Requests still under way keep the context alive through their own references; their
    // answers are never dispatched.
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void post(GSourceFunc fn, gpointer data) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, fn, data, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
  }

  void set_service(SecretService* s) {
    drop_service(service);
    service = SECRET_SERVICE(g_object_ref(s));
    // The daemon gone or replaced: the next request opens a session with whoever owns the name.
    owner_handler = g_signal_connect(service, "notify::g-name-owner",
                                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer w) {
                                       auto* worker = static_cast<Worker*>(w);
                                       worker->drop_service(worker->service);
                                     }),
                                     this);
  }

  // Forgets the open service when it is `s` (a request that failed on it, or timed out).
  void drop_service(SecretService* s) {
    if (s == nullptr || s != service) return;
    g_signal_handler_disconnect(service, owner_handler);
    owner_handler = 0;
    g_object_unref(service);
    service = nullptr;
  }
};

namespace {

using Worker = SecretServiceClient::Worker;

// One request, from its start on the worker to its last callback. Deleted by the step that ends
// it; the timer only answers it (and cancels what is under way, whose callback then ends it).
struct Job {
  Worker* worker = nullptr;
  Op op = Op::Get;
  std::chrono::milliseconds bound{};
  std::string service_name;
  std::string username;
  std::string label;
  WipedString value;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  bool timed_out = false;
  SecretService* service = nullptr;
  bool fresh = false;  // opened for this request, so a failure on it is not a stale session
  bool retried = false;
  GHashTable* attributes = nullptr;
  GList* items = nullptr;

  ~Job() {
    stop_timer();
    g_object_unref(cancellable);
    if (service != nullptr) g_object_unref(service);
    if (attributes != nullptr) g_hash_table_unref(attributes);
    g_list_free_full(items, g_object_unref);
  }

  void stop_timer() {
    if (timer == nullptr) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  void start_timer(std::chrono::milliseconds after) {
    stop_timer();
    timer = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->timed_out = true;
          // A service that let a request run out is not trusted with the next one.
          job->worker->drop_service(job->service);
          job->outcome->answer(Reply{no_answer(job->bound), std::nullopt, false});
          g_cancellable_cancel(job->cancellable);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, worker->context);
  }

  GHashTable* attribute_table() {
    if (attributes == nullptr) {
      attributes = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(attributes, const_cast<char*>("service"),
                          const_cast<char*>(service_name.c_str()));
      g_hash_table_insert(attributes, const_cast<char*>("username"),
                          const_cast<char*>(username.c_str()));
    }
    return attributes;
  }
};

void finish(Job* job, Reply reply) {
  job->outcome->answer(std::move(reply));
  delete job;
}

void begin(Job* job);

// A failure of a step. A session opened before this request may belong to a daemon that has
// since gone (its successor knows nothing of it): the request is tried once more on a new one.
void fail(Job* job, const GError* error) {
  if (job->timed_out) {
    finish(job, Reply{no_answer(job->bound), std::nullopt, false});
    return;
  }
  const bool locked =
      error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  if (!job->fresh && !job->retried && !locked) {
    job->retried = true;
    job->worker->drop_service(job->service);
    g_object_unref(job->service);
    job->service = nullptr;
    g_list_free_full(job->items, g_object_unref);
    job->items = nullptr;
    begin(job);
    return;
  }
  finish(job, Reply{failure(describe(error)), std::nullopt, false});
}

SecretItem* only_item(Job* job) { return SECRET_ITEM(job->items->data); }

void on_loaded(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  if (!secret_item_load_secret_finish(only_item(job), result, error.out())) {
    fail(job, error.error);
    return;
  }
  SecretValue* value = secret_item_get_secret(only_item(job));
  if (value == nullptr) {
    finish(job, Reply{failure("Couldn't access platform storage: the item is locked"), std::nullopt,
                      false});
    return;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  if (!platform::text::is_valid_utf8(secret)) {
    wipe(secret);
    finish(job, Reply{failure("Password data is not valid UTF-8"), std::nullopt, false});
    return;
  }
  finish(job, Reply{std::nullopt, std::move(secret), true});
}

void on_written(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  if (!secret_item_set_secret_finish(only_item(job), result, error.out())) {
    fail(job, error.error);
    return;
  }
  finish(job, Reply{});
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  if (!secret_service_store_finish(job->service, result, error.out())) {
    fail(job, error.error);
    return;
  }
  finish(job, Reply{});
}

void on_deleted(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  if (!secret_item_delete_finish(only_item(job), result, error.out())) {
    fail(job, error.error);
    return;
  }
  finish(job, Reply{std::nullopt, std::nullopt, true});
}

SecretValue* value_of(Job* job) {
  // libsecret copies the bytes into its own (non-pageable) memory.
  return secret_value_new(job->value.get().data(), static_cast<gssize>(job->value.get().size()),
                          kContentType);
}

// The one item is found and unlocked: the operation itself.
void act_on_item(Job* job) {
  SecretItem* item = only_item(job);
  switch (job->op) {
    case Op::Get:
      secret_item_load_secret(item, job->cancellable, on_loaded, job);
      return;
    case Op::Set: {
      SecretValue* value = value_of(job);
      secret_item_set_secret(item, value, job->cancellable, on_written, job);
      secret_value_unref(value);
      return;
    }
    case Op::Delete:
      secret_item_delete(item, job->cancellable, on_deleted, job);
      return;
    case Op::Open:
      break;
  }
  finish(job, Reply{});
}

void on_unlocked(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_finish(job->service, result, &unlocked, error.out());
  g_list_free_full(unlocked, g_object_unref);
  if (error.error != nullptr) {
    fail(job, error.error);
    return;
  }
  if (count < 1) {
    finish(job, Reply{failure("Couldn't access platform storage: the item is locked"), std::nullopt,
                      false});
    return;
  }
  job->start_timer(job->bound);
  act_on_item(job);
}

void on_searched(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  job->items = secret_service_search_finish(job->service, result, error.out());
  if (error.error != nullptr) {
    fail(job, error.error);
    return;
  }
  const guint n = g_list_length(job->items);
  if (n == 0) {
    if (job->op == Op::Set) {
      SecretValue* value = value_of(job);
      secret_service_store(job->service, nullptr, job->attribute_table(), SECRET_COLLECTION_DEFAULT,
                           job->label.c_str(), value, job->cancellable, on_stored, job);
      secret_value_unref(value);
      return;
    }
    finish(job, Reply{});  // nothing stored; a delete found nothing
    return;
  }
  if (n > 1) {
    std::string paths;
    for (GList* l = job->items; l != nullptr; l = l->next) {
      if (!paths.empty()) paths += ", ";
      paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    finish(job, Reply{failure(fmt::format("Entry is matched by {} credentials: [{}]", n, paths)),
                      std::nullopt, false});
    return;
  }
  SecretItem* item = only_item(job);
  if (secret_item_get_locked(item)) {
    // The desktop may ask the user for the keyring's password: a longer bound for this step.
    job->start_timer(kKeyringUnlockBound);
    GList* objects = g_list_append(nullptr, item);
    secret_service_unlock(job->service, objects, job->cancellable, on_unlocked, job);
    g_list_free(objects);
    return;
  }
  act_on_item(job);
}

// The service is open: the operation's first step.
void with_service(Job* job) {
  if (job->op == Op::Open) {
    finish(job, Reply{});
    return;
  }
  secret_service_search(job->service, nullptr, job->attribute_table(), SECRET_SEARCH_ALL,
                        job->cancellable, on_searched, job);
}

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GErrorHolder error;
  SecretService* service = secret_service_open_finish(result, error.out());
  if (service == nullptr) {
    if (job->timed_out) {
      finish(job, Reply{no_answer(job->bound), std::nullopt, false});
    } else {
      finish(job, Reply{failure(describe(error.error)), std::nullopt, false});
    }
    return;
  }
  const gchar* algorithm = secret_service_get_session_algorithms(service);
  if (algorithm == nullptr || std::string_view(algorithm) != kEncryptedAlgorithm) {
    const std::string name = algorithm != nullptr ? algorithm : "none";
    g_object_unref(service);
    finish(job, Reply{failure(fmt::format("Platform failure: the Secret Service offered no "
                                          "encrypted session (algorithm {})",
                                          name)),
                      std::nullopt, false});
    return;
  }
  job->worker->set_service(service);
  job->service = service;  // the reference open gave
  job->fresh = true;
  with_service(job);
}

// Opens a session when none is open (a private service object, so the session belongs to this
// client), then goes on.
void begin(Job* job) {
  if (job->timed_out) {
    finish(job, Reply{no_answer(job->bound), std::nullopt, false});
    return;
  }
  Worker* worker = job->worker;
  if (worker->service == nullptr) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, job->cancellable,
                        on_opened, job);
    return;
  }
  job->service = SECRET_SERVICE(g_object_ref(worker->service));
  job->fresh = false;
  with_service(job);
}

// Hands the request to the worker and waits for its answer, within the bound (plus the unlock
// step's own when an item must be unlocked). No lock is held meanwhile but the answer's own.
Reply run(Worker& worker, std::unique_ptr<Job> job) {
  std::shared_ptr<Outcome> outcome = job->outcome;
  const std::chrono::milliseconds bound = job->bound;
  const auto deadline = SteadyClock::now() + 2 * bound + kKeyringUnlockBound + kCallerMargin;
  worker.post(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->start_timer(j->bound);
        begin(j);
        return G_SOURCE_REMOVE;
      },
      job.release());
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
    return Reply{no_answer(bound), std::nullopt, false};
  }
  return std::move(outcome->reply);
}

std::unique_ptr<Job> new_job(Worker& worker, Op op, std::chrono::milliseconds bound,
                             std::string_view service, std::string_view username) {
  auto job = std::make_unique<Job>();
  job->worker = &worker;
  job->op = op;
  job->bound = bound;
  job->service_name = std::string(service);
  job->username = std::string(username);
  return job;
}

}  // namespace

SecretServiceClient::SecretServiceClient(std::shared_ptr<Worker> worker,
                                         std::chrono::milliseconds bound)
    : worker_(std::move(worker)), bound_(bound) {}

SecretServiceClient::~SecretServiceClient() = default;

Result<std::shared_ptr<SecretServiceClient>, KeyringError> SecretServiceClient::connect(
    std::chrono::milliseconds bound) {
  auto worker = std::make_shared<Worker>();
  Reply opened = run(*worker, new_job(*worker, Op::Open, bound, {}, {}));
  if (opened.error) return zz::err(std::move(*opened.error));
  return std::shared_ptr<SecretServiceClient>(new SecretServiceClient(std::move(worker), bound));
}

Result<std::optional<std::string>, KeyringError> SecretServiceClient::get_password(
    std::string_view service, std::string_view username) {
  Reply reply = run(*worker_, new_job(*worker_, Op::Get, bound_, service, username));
  if (reply.error) return zz::err(std::move(*reply.error));
  return std::move(reply.secret);
}

Result<void, KeyringError> SecretServiceClient::set_password(std::string_view service,
                                                             std::string_view username,
                                                             std::string_view label,
                                                             std::string_view value) {
  auto job = new_job(*worker_, Op::Set, bound_, service, username);
  job->label = std::string(label);
  job->value.get() = std::string(value);
  Reply reply = run(*worker_, std::move(job));
  if (reply.error) return zz::err(std::move(*reply.error));
  return {};
}

Result<bool, KeyringError> SecretServiceClient::delete_credential(std::string_view service,
                                                                  std::string_view username) {
  Reply reply = run(*worker_, new_job(*worker_, Op::Delete, bound_, service, username));
  if (reply.error) return zz::err(std::move(*reply.error));
  return reply.found;
}

}  // namespace zz::keystore
