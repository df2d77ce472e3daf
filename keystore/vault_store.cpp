#include "keystore/vault_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "keystore/vault_file.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_write.hpp"
#include "platform/os/paths.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/log.hpp"
#include "platform/text/utf8.hpp"

namespace zz::keystore {
namespace {

constexpr std::string_view kLocked = "the key vault is locked: enter its passphrase";
constexpr std::string_view kLogTarget = "keystore";

using platform::os::Fd;
using platform::os::os_error_text;
using platform::text::base64_decode;
using platform::text::base64_encode;

bool is_regular_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the vault's bytes live: the path itself or, when the path is a symbolic link, the file
// the link ends at, so a write replaces that file within its own folder and the link stays the
// user's. A link whose target is missing (a drive not mounted, a file moved away) is refused:
// a new, empty vault in its place would split the keys from the ones the user keeps there.
Result<std::filesystem::path, std::string> vault_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (!ec) return target;
  if (ec != std::errc::no_such_file_or_directory) return zz::err(os_error_text(ec.value()));
  std::error_code read_ec;
  const std::filesystem::path to = std::filesystem::read_symlink(path, read_ec);
  return zz::err(fmt::format(
      "the vault path {} is a symbolic link to {}, which does not exist; no vault is made in its "
      "place",
      path.string(), read_ec ? std::string("a missing file") : to.string()));
}

// The names a write killed before its rename may have left beside the vault: the one our writer
// gives the new file right before the rename, and the one earlier versions gave it.
std::vector<std::filesystem::path> temporary_paths(const std::filesystem::path& path) {
  std::filesystem::path earlier = path;
  earlier.replace_extension("tmp");
  return {path.parent_path() / platform::os::temporary_name_for(path.filename().string()), earlier};
}

// Removes what a write killed between naming its new file and the rename left: a regular file
// (or a link) under a temporary name. Never a folder.
void remove_leftover(const std::filesystem::path& link_or_path) {
  auto target = vault_target(link_or_path);
  if (!target) return;
  for (const std::filesystem::path& tmp : temporary_paths(*target)) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(tmp.c_str()) == 0) {
      log::info(kLogTarget,
                fmt::format("removed {}, left by an interrupted vault write", tmp.string()));
    }
  }
}

// Replaces the vault at `link_or_path` with `text`: the file at the link's end, within its own
// folder, through the one atomic writer (a new owner-only file, flushed, renamed over the old
// one, the folder flushed).
Result<void, SecretError> replace_file(const std::filesystem::path& link_or_path,
                                       std::string_view text) {
  const auto fail = [](std::string reason) {
    return zz::err(SecretError::backend(fmt::format("vault write: {}", reason)));
  };
  auto target = vault_target(link_or_path);
  if (!target) return fail(std::move(target).error());
  const std::filesystem::path& path = *target;
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::os::make_folders(parent, 0700); !made) {
      return zz::err(SecretError::backend(os_error_text(made.error().err)));
    }
  }
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(os_error_text(errno));
  auto put = platform::os::put_private_file(dfd.get(), path.filename().string(), text, 0600);
  if (!put) return fail(os_error_text(put.error().err));
  return {};
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return zz::err(os_error_text(errno));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zz::err(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  // decode_at steps over a maximal invalid subpart as one character, so this ends on any input.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) platform::text::decode_at(s, i);
  return count;
}

// The parts of a key file as read, before any passphrase: its record and the decoded salt,
// nonce and sealed entries.
struct SealedVault {
  VaultFile file;
  std::optional<std::vector<std::uint8_t>> salt;
  std::optional<std::vector<std::uint8_t>> nonce;
  std::optional<std::vector<std::uint8_t>> ct;
};

// What can be told of a key file without its passphrase: a record that reads, of this format,
// whose encoded parts decode. (A wrong passphrase and a change inside the sealed part look the
// same, and show only at unlock.)
Result<SealedVault, std::string> read_sealed_vault(std::string_view bytes) {
  auto read = read_vault_file(bytes);
  if (!read) return zz::err(fmt::format("vault file is damaged: {}", std::move(read).error()));
  SealedVault sealed{std::move(read).value(), std::nullopt, std::nullopt, std::nullopt};
  const VaultFile& file = sealed.file;
  if (file.v != kVaultFormatVersion || file.kdf != kVaultKdfName) {
    return zz::err(fmt::format("unsupported vault format v{} {}", file.v, file.kdf));
  }
  sealed.salt = base64_decode(file.salt);
  sealed.nonce = sealed.salt ? base64_decode(file.nonce) : std::nullopt;
  sealed.ct = sealed.nonce ? base64_decode(file.ct) : std::nullopt;
  if (!sealed.ct || sealed.nonce->size() != kVaultNonceSize) {
    return zz::err(std::string("vault file is damaged"));
  }
  return sealed;
}

}  // namespace

std::string_view vault_state_name(VaultState state) {
  switch (state) {
    case VaultState::New:
      return "new";
    case VaultState::Locked:
      return "locked";
    case VaultState::Unlocked:
      return "unlocked";
  }
  return "new";
}

std::string vault_state_json(VaultState state) {
  return fmt::format("\"{}\"", vault_state_name(state));
}

// ---- VaultContents ----

VaultContents::VaultContents(std::filesystem::path path, std::vector<std::uint8_t> salt,
                             const VaultKey& key, KdfParams params, SecretMap entries)
    : path_(std::move(path)),
      salt_(std::move(salt)),
      key_(key),
      params_(params),
      secrets_(std::move(entries)) {}

Result<std::optional<std::string>, SecretError> VaultContents::get(std::string_view name) const {
  std::lock_guard lock(secrets_mutex_);
  if (const std::string* value = secrets_.find(name)) return std::optional<std::string>(*value);
  return std::optional<std::string>();
}

template <class Change>
Result<void, SecretError> VaultContents::change(Change&& apply) {
  std::lock_guard lock(secrets_mutex_);
  SecretMap next = secrets_;
  apply(next);
  if (auto wrote = write_vault_file(*this, next); !wrote) return wrote;
  secrets_.swap(next);  // `next` now holds the old entries and wipes them on the way out
  return {};
}

Result<void, SecretError> VaultContents::set(std::string_view name, std::string_view value) {
  // The plaintext is JSON text: a name or value that is not UTF-8 would make the file unreadable.
  if (!platform::text::is_valid_utf8(name) || !platform::text::is_valid_utf8(value)) {
    return zz::err(SecretError::backend("vault entries must be UTF-8 text"));
  }
  return change([&](SecretMap& entries) { entries.set(name, value); });
}

Result<void, SecretError> VaultContents::remove(std::string_view name) {
  return change([&](SecretMap& entries) { entries.remove(name); });
}

// ---- sealing, creating, opening ----

Result<void, SecretError> write_vault_file(const VaultContents& contents,
                                           const SecretMap& entries) {
  WipedString plaintext;
  write_vault_plaintext(entries, plaintext.get());

  std::uint8_t nonce[kVaultNonceSize];
  if (auto drawn = fill_random(nonce); !drawn) {
    return zz::err(SecretError::backend(std::move(drawn).error()));
  }
  VaultFile file;
  file.v = kVaultFormatVersion;
  file.kdf = std::string(kVaultKdfName);
  file.m_kib = contents.params().m_kib;
  file.t = contents.params().t;
  file.p = contents.params().p;
  file.salt = base64_encode(contents.salt());
  file.nonce = base64_encode(nonce);
  const std::string ad = vault_associated_data(file);
  const auto* plain = reinterpret_cast<const std::uint8_t*>(plaintext.get().data());
  auto sealed = vault_encrypt(contents.key(), nonce, ad, {plain, plaintext.get().size()});
  if (!sealed) return zz::err(SecretError::backend(std::move(sealed).error()));
  file.ct = base64_encode(sealed.value());
  return replace_file(contents.path(), vault_file_text(file));
}

Result<std::unique_ptr<VaultContents>, SecretError> create_vault(const std::filesystem::path& path,
                                                                 std::string_view passphrase,
                                                                 const KdfParams& params) {
  if (count_chars(passphrase) < kMinPassphraseChars) {
    return zz::err(SecretError::backend(
        fmt::format("the passphrase needs at least {} characters", kMinPassphraseChars)));
  }
  if (is_regular_at(path)) return zz::err(SecretError::backend("a vault already exists"));
  // Refused before the slow key derivation.
  if (auto target = vault_target(path); !target) {
    return zz::err(SecretError::backend(std::move(target).error()));
  }
  std::vector<std::uint8_t> salt(kVaultSaltSize);
  if (auto drawn = fill_random(salt); !drawn) {
    return zz::err(SecretError::backend(std::move(drawn).error()));
  }
  auto key = derive_vault_key(passphrase, salt, params);
  if (!key) return zz::err(SecretError::backend(std::move(key).error()));
  auto contents =
      std::make_unique<VaultContents>(path, std::move(salt), key.value(), params, SecretMap{});
  if (auto wrote = write_vault_file(*contents, SecretMap{}); !wrote) {
    return zz::err(std::move(wrote).error());
  }
  return contents;
}

Result<std::unique_ptr<VaultContents>, SecretError> open_vault(const std::filesystem::path& path,
                                                               std::string_view passphrase) {
  const auto damaged = [](std::string text) {
    return zz::err(SecretError::backend(std::move(text)));
  };
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return zz::err(SecretError::unavailable(fmt::format("vault: {}", std::move(bytes).error())));
  }
  auto sealed = read_sealed_vault(bytes.value());
  if (!sealed) return damaged(std::move(sealed).error());
  const VaultFile& file = sealed->file;
  auto& salt = sealed->salt;
  auto& nonce = sealed->nonce;
  auto& ct = sealed->ct;

  auto key = derive_vault_key(passphrase, *salt, file.params());
  if (!key) return damaged(std::move(key).error());
  const std::string ad = vault_associated_data(file);
  auto plain = vault_decrypt(key.value(), *nonce, ad, *ct);
  if (!plain) return damaged("wrong passphrase (or the vault file was modified)");
  auto entries = parse_vault_plaintext(plain->get());
  if (!entries) return damaged("vault content is damaged");
  return std::make_unique<VaultContents>(path, std::move(*salt), key.value(), file.params(),
                                         std::move(*entries));
}

// ---- VaultStore ----

VaultStore::VaultStore(std::filesystem::path path, KdfParams params)
    : path_(std::move(path)), params_(params) {
  remove_leftover(path_);
}

VaultState VaultStore::status() const {
  {
    std::shared_lock lock(contents_mutex_);
    if (contents_) return VaultState::Unlocked;
  }
  return is_regular_at(path_) ? VaultState::Locked : VaultState::New;
}

Result<void, SecretError> VaultStore::unlock(std::string_view passphrase) {
  std::lock_guard serial(unlock_and_change_mutex_);
  auto opened = is_regular_at(path_) ? open_vault(path_, passphrase)
                                     : create_vault(path_, passphrase, params_);
  if (!opened) return zz::err(std::move(opened).error());
  std::shared_ptr<VaultContents> fresh = std::move(opened).value();
  {
    std::unique_lock lock(contents_mutex_);
    contents_.swap(fresh);
  }
  // `fresh` now holds the earlier contents, released (and wiped) here outside the lock, or later
  // by whichever reader still holds them.
  return {};
}

std::optional<std::string> VaultStore::damage() const {
  if (!is_regular_at(path_)) return std::nullopt;
  auto bytes = read_whole_file(path_);
  // A file that cannot be read at all is the unlock's to report (a permission, a disk).
  if (!bytes) return std::nullopt;
  auto sealed = read_sealed_vault(bytes.value());
  if (!sealed) return std::move(sealed).error();
  return std::nullopt;
}

Result<std::filesystem::path, SecretError> VaultStore::set_aside(std::string_view suffix) {
  std::lock_guard serial(unlock_and_change_mutex_);
  if (unlocked_contents()) {
    return zz::err(
        SecretError::backend("the key file is unlocked and in use; it is not set aside"));
  }
  if (!is_regular_at(path_))
    return zz::err(SecretError::backend("there is no key file to set aside"));
  const std::filesystem::path kept = path_.string() + ".damaged-" + std::string(suffix);
  // A link then an unlink: an earlier file under the new name is never replaced.
  const auto refused = [](int e) {
    return zz::err(SecretError::backend(
        fmt::format("the key file could not be set aside: {}", platform::os::os_error_message(e))));
  };
  if (::link(path_.c_str(), kept.c_str()) != 0) return refused(errno);
  if (::unlink(path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(kept.c_str());  // the second name this call made; the file stays where it was
    return refused(e);
  }
  return kept;
}

Result<std::shared_ptr<VaultContents>, SecretError> VaultStore::unlocked_contents() const {
  std::shared_lock lock(contents_mutex_);
  if (!contents_) return zz::err(SecretError::unavailable(std::string(kLocked)));
  return contents_;
}

Result<std::optional<std::string>, SecretError> VaultStore::get(std::string_view name) {
  auto contents = unlocked_contents();
  if (!contents) return zz::err(std::move(contents).error());
  return contents.value()->get(name);
}

Result<void, SecretError> VaultStore::set(std::string_view name, std::string_view value) {
  std::lock_guard serial(unlock_and_change_mutex_);
  auto contents = unlocked_contents();
  if (!contents) return zz::err(std::move(contents).error());
  return contents.value()->set(name, value);
}

Result<void, SecretError> VaultStore::remove(std::string_view name) {
  std::lock_guard serial(unlock_and_change_mutex_);
  auto contents = unlocked_contents();
  if (!contents) return zz::err(std::move(contents).error());
  return contents.value()->remove(name);
}

}  // namespace zz::keystore
