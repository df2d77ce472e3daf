#include "providers/free_json.hpp"

#include "platform/json/document.hpp"
#include "platform/json/write.hpp"

namespace zz::providers {

Result<nlohmann::json, std::string> parse_free_json(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return v;
  // Only on the failure path: the strict reader words the fault with its position.
  auto strict = platform::json::Document::parse(text);
  if (!strict) return err(std::move(strict).error().message);
  return err(std::string("invalid JSON"));
}

std::string write_free_json(const nlohmann::json& value) {
  std::string out;
  platform::json::Writer(out).free(value);
  return out;
}

}  // namespace zz::providers
