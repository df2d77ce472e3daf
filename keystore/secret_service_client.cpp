#include "keystore/secret_service_client.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <vector>

#include "keystore/secret_wipe.hpp"
#include "platform/text/utf8.hpp"

namespace zz::keystore {
namespace {

constexpr std::string_view kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kContentType = "application/octet-stream";

std::string describe(const GError* error) {
  const std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return fmt::format("Couldn't access platform storage: {}", message);
  }
  return fmt::format("Platform failure: {}", message);
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  std::size_t size() const { return g_list_length(items); }
  SecretItem* first() const { return SECRET_ITEM(items->data); }
};

struct ValueHolder {
  SecretValue* value = nullptr;
  ~ValueHolder() {
    if (value != nullptr) secret_value_unref(value);
  }
};

// The attribute table refers to the caller's strings; both must outlive it.
struct Attributes {
  Attributes(const std::string& service, const std::string& username)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(username.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

}  // namespace

struct SecretServiceClient::Impl {
  SecretService* service = nullptr;
  ~Impl() {
    if (service != nullptr) g_object_unref(service);
  }

  // Every item whose attributes include both, across all collections, unlocking where needed.
  Result<std::unique_ptr<ItemList>, std::string> search(std::string_view service_name,
                                                        std::string_view username) {
    const std::string s(service_name);
    const std::string u(username);
    Attributes attributes(s, u);
    GErrorHolder error;
    auto list = std::make_unique<ItemList>();
    list->items = secret_service_search_sync(
        service, nullptr, attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
        error.out());
    if (error.error != nullptr) return zz::err(describe(error.error));
    return list;
  }

  // The one matching item, nothing for none, or the ambiguity description.
  Result<SecretItem*, std::string> single(const ItemList& list) {
    const std::size_t n = list.size();
    if (n == 0) return static_cast<SecretItem*>(nullptr);
    if (n == 1) return list.first();
    std::string paths;
    for (GList* l = list.items; l != nullptr; l = l->next) {
      if (!paths.empty()) paths += ", ";
      paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    return zz::err(fmt::format("Entry is matched by {} credentials: [{}]", n, paths));
  }
};

SecretServiceClient::SecretServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretServiceClient::~SecretServiceClient() = default;

Result<std::shared_ptr<SecretServiceClient>, std::string> SecretServiceClient::connect() {
  GErrorHolder error;
  auto impl = std::make_unique<Impl>();
  // A private proxy (not the process-wide shared one), so its session belongs to this client.
  impl->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                           SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (impl->service == nullptr) return zz::err(describe(error.error));
  const gchar* algorithm = secret_service_get_session_algorithms(impl->service);
  if (algorithm == nullptr || std::string_view(algorithm) != kEncryptedAlgorithm) {
    return zz::err(fmt::format(
        "Platform failure: the Secret Service offered no encrypted session (algorithm {})",
        algorithm != nullptr ? algorithm : "none"));
  }
  return std::shared_ptr<SecretServiceClient>(new SecretServiceClient(std::move(impl)));
}

Result<std::optional<std::string>, std::string> SecretServiceClient::get_password(
    std::string_view service, std::string_view username) {
  std::lock_guard lock(mutex_);
  auto list = impl_->search(service, username);
  if (!list) return zz::err(std::move(list).error());
  auto item = impl_->single(*list.value());
  if (!item) return zz::err(std::move(item).error());
  if (item.value() == nullptr) return std::optional<std::string>();

  GErrorHolder error;
  if (!secret_item_load_secret_sync(item.value(), nullptr, error.out())) {
    return zz::err(describe(error.error));
  }
  ValueHolder value{secret_item_get_secret(item.value())};
  if (value.value == nullptr) {
    return zz::err(std::string("Couldn't access platform storage: the item is locked"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.value, &length);
  std::string secret(bytes, length);
  if (!platform::text::is_valid_utf8(secret)) {
    wipe(secret);
    return zz::err(std::string("Password data is not valid UTF-8"));
  }
  return std::optional<std::string>(std::move(secret));
}

Result<void, std::string> SecretServiceClient::set_password(std::string_view service,
                                                            std::string_view username,
                                                            std::string_view label,
                                                            std::string_view value) {
  std::lock_guard lock(mutex_);
  auto list = impl_->search(service, username);
  if (!list) return zz::err(std::move(list).error());
  auto item = impl_->single(*list.value());
  if (!item) return zz::err(std::move(item).error());

  // libsecret copies the bytes into its own (non-pageable) memory.
  ValueHolder secret{
      secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType)};
  GErrorHolder error;
  if (item.value() != nullptr) {
    if (!secret_item_set_secret_sync(item.value(), secret.value, nullptr, error.out())) {
      return zz::err(describe(error.error));
    }
    return {};
  }
  const std::string s(service);
  const std::string u(username);
  const std::string l(label);
  Attributes attributes(s, u);
  if (!secret_service_store_sync(impl_->service, nullptr, attributes.table,
                                 SECRET_COLLECTION_DEFAULT, l.c_str(), secret.value, nullptr,
                                 error.out())) {
    return zz::err(describe(error.error));
  }
  return {};
}

Result<bool, std::string> SecretServiceClient::delete_credential(std::string_view service,
                                                                 std::string_view username) {
  std::lock_guard lock(mutex_);
  auto list = impl_->search(service, username);
  if (!list) return zz::err(std::move(list).error());
  auto item = impl_->single(*list.value());
  if (!item) return zz::err(std::move(item).error());
  if (item.value() == nullptr) return false;
  GErrorHolder error;
  if (!secret_item_delete_sync(item.value(), nullptr, error.out())) {
    return zz::err(describe(error.error));
  }
  return true;
}

}  // namespace zz::keystore
