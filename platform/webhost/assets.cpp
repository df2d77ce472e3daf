// Asset lookup, Brotli decoding and the policy text.
#include "platform/webhost/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace zz::platform::webhost {

// Compares the whole path, case included, and takes the first match. The pointer leads into
// `assets` and is void once that vector is changed.
const EmbeddedAsset* AssetSet::find(std::string_view path) const {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

Result<std::string, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                                   std::size_t max_size) {
  // The deleter frees the decoder on every return below, the error returns included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return zz::err(std::string("brotli: out of memory"));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buf;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  // The decoder moves next_in and avail_in on itself, while the output buffer is offered anew in
  // each round. Only a full output buffer leads to another round; the other results return.
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // Checked after each piece, so `out` passes max_size by at most one 64 KiB buffer before the
    // refusal. Exactly max_size bytes are accepted.
    if (out.size() > max_size) return zz::err(std::string("brotli: output too large"));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return zz::err(std::string("brotli: trailing bytes after the stream"));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      return zz::err(std::string("brotli: ") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
    // The whole input was offered at the start, so a wish for more means that the stream ends too
    // early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return zz::err(std::string("brotli: truncated stream"));
    }
  }
}

// Endings are compared with case: "/a.HTML" is served as an octet stream.
std::string_view mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  std::string out(policy);
  // Directive names are matched at the start of the policy or after a ';' plus blanks.
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t start = out.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    std::size_t end = out.find(';', start);
    if (end == std::string::npos) end = out.size();
    std::string_view directive(out.data() + start, end - start);
    // The blank after the name keeps "script-src-elem" from matching. Only the first script-src
    // directive gets the hashes.
    if (directive == "script-src" || directive.rfind("script-src ", 0) == 0) {
      // Insert before trailing blanks of the directive.
      std::size_t insert_at = end;
      while (insert_at > start && (out[insert_at - 1] == ' ' || out[insert_at - 1] == '\t')) {
        --insert_at;
      }
      out.insert(insert_at, extra);
      return out;
    }
    pos = end + 1;
  }
  // No script-src was found, so one is added at the end: "default-src 'self'" with the hash
  // 'sha256-x' becomes "default-src 'self'; script-src 'sha256-x';". An empty policy gives just
  // the new directive.
  std::string tail = out;
  while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\t')) tail.pop_back();
  if (!tail.empty() && tail.back() != ';') tail += ";";
  if (!tail.empty()) tail += " ";
  return tail + "script-src" + extra + ";";
}

}  // namespace zz::platform::webhost
