/*
 * Builds one constant row of facts per provider at compile time and hands the rows out by
 * reference. make_table asks row for the entry of each id in kProviderIds, and the static_assert
 * then proves that a row's index equals its id's number. provider_facts depends on that proof,
 * since it indexes the array without a search. The table is a constant, so references and spans
 * into it stay valid for the whole run.
 */
#include "providers/provider_facts.hpp"

#include <array>

namespace zz::providers {

namespace {

// One switch, so a provider added to ProviderId without its row fails the build.
constexpr ProviderFacts row(ProviderId id) {
  // The initialisers are positional and follow the member order of ProviderFacts. Three bools
  // stand side by side (needs_key, free, on_by_default), and swapping two of them would still
  // compile.
  switch (id) {
    case ProviderId::openrouter:
      return {id,
              "OpenRouter",
              Protocol::openai_compatible,
              "https://openrouter.ai/api/v1",
              true,
              false,
              true,
              "",
              CostReport::in_usage,
              ErrorShape::openrouter,
              true};
    case ProviderId::openai:
      return {
          id,    "OpenAI", Protocol::openai_compatible, "https://api.openai.com/v1", true, false,
          false, "",       CostReport::price_table,     ErrorShape::openai,          false};
    case ProviderId::anthropic:
      return {id,
              "Anthropic",
              Protocol::anthropic_messages,
              "https://api.anthropic.com/v1",
              true,
              false,
              false,
              "",
              CostReport::price_table,
              ErrorShape::anthropic,
              false};
    case ProviderId::gemini:
      return {id,
              "Gemini",
              Protocol::gemini,
              "https://generativelanguage.googleapis.com/v1beta",
              true,
              false,
              false,
              "",
              CostReport::price_table,
              ErrorShape::google_rpc,
              false};
    case ProviderId::ollama:
      return {id,
              "Ollama",
              Protocol::openai_compatible,
              "http://127.0.0.1:11434/v1",
              false,
              true,
              false,
              "v1",
              CostReport::free,
              ErrorShape::ollama,
              false};
  }
  return {};
}

constexpr std::array<ProviderFacts, kProviderIds.size()> make_table() {
  std::array<ProviderFacts, kProviderIds.size()> t{};
  for (std::size_t i = 0; i < kProviderIds.size(); ++i) t[i] = row(kProviderIds[i]);
  return t;
}

constexpr auto kTable = make_table();

// The table is in ProviderId order, so a row is found by its id's number.
static_assert([] {
  // Also catches a hole in kProviderIds: an array enlarged to six with five ids listed has
  // openrouter (0) as its last element, and 0 != 5 stops the build.
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}());

}  // namespace

// The index is not checked, so an id must have its place in kProviderIds as well as in the
// enumeration.
const ProviderFacts& provider_facts(ProviderId id) { return kTable[static_cast<std::size_t>(id)]; }

std::span<const ProviderFacts> all_provider_facts() { return kTable; }

// Nothing ties this list to the struct, so a member added to ProviderFacts must be added here by
// hand.
void write_json(platform::json::Writer& w, const ProviderFacts& f) {
  w.begin_object()
      .field("id", f.id)
      .field("label", f.label)
      .field("protocol", f.protocol)
      .field("default_base_url", f.default_base_url)
      .field("needs_key", f.needs_key)
      .field("free", f.free)
      .field("on_by_default", f.on_by_default)
      .field("root_path", f.root_path)
      .field("cost", f.cost)
      .field("errors", f.errors)
      .field("attribution_headers", f.attribution_headers)
      .end_object();
}

}  // namespace zz::providers
