// The body of send_message: checks and stores the user message, gathers what the run needs
// (history, fallback chain, tools, system prompt, provider clients, the shared handles) and
// starts the run, whose events go to the page's channel. Answers with the run id at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"
#include "fallback/fallback.hpp"
#include "platform/json/read.hpp"
#include "platform/text/result.hpp"
#include "zuvid-core/events.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kSendWhileLatched =
    "Emergency stop is active. Click Resume first.";
inline constexpr std::string_view kEmptyMessage = "empty message";

// One attached image as the page sends it: {"mime", "data_b64"}, or the list [mime, data_b64].
struct ImageInput {
  std::string mime;
  std::string data_b64;
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};
platform::json::Status read_json(platform::json::Value v, ImageInput& out);

// "image/png", "image/gif", "image/jpeg" and "image/webp", compared exactly.
bool is_accepted_image_type(std::string_view mime);

// The message's parts: the text exactly as typed when it is not blank, then one image part per
// image. Fails with "unsupported image type {}", with a refusal of image data that is not
// canonical standard base64, or with "empty message".
Result<std::vector<providers::Part>, std::string> user_message_parts(
    const std::string& text, const std::vector<ImageInput>& images);

// The configured chain with `chosen` (when given) moved to its front, every equal entry removed.
fallback::FallbackConfig run_fallback_config(fallback::FallbackConfig configured,
                                             const std::optional<fallback::ChainEntry>& chosen);

// Refused while the emergency stop is latched, with nothing stored. The store's, the provider
// construction's and the run start's failures come back as their texts; the user message may
// stay stored after a failure that follows its storing. `named`, when given, learns the run's id
// as soon as the run is registered, before its task starts.
Result<std::string, std::string> send_message_body(
    AppState& state, const std::string& session_id, const std::string& text,
    const std::vector<ImageInput>& images, const std::optional<fallback::ChainEntry>& model,
    std::shared_ptr<zuvid_core::EventChannel> channel,
    std::function<void(const std::string& run_id)> named = {});

}  // namespace zz::app::shell
