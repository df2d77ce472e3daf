// zz_embed_assets <dist-dir> <output.cpp> <header> <namespace>
// Compresses every file of the page's distribution folder with Brotli and writes a C++ table of
// them, with the CSP hash of each script and of each inline script or style of an HTML document.
// The page must be exactly one HTML document, one script bundle and one style sheet.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/webhost/assets.hpp"
#include "platform/webhost/script_hash.hpp"

namespace fs = std::filesystem;
using zz::platform::webhost::csp_sha256_source;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Hashes of inline <script> (without src) and <style> contents of an HTML document.
std::vector<std::string> inline_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string l = zz::platform::text::ascii_lower(html);
  for (const char* tag : {"script", "style"}) {
    std::string open = "<";
    open.append(tag);
    std::string close = "</";
    close.append(tag);
    size_t pos = 0;
    while ((pos = l.find(open, pos)) != std::string::npos) {
      size_t end_tag = l.find('>', pos);
      if (end_tag == std::string::npos) break;
      std::string attrs = l.substr(pos, end_tag - pos);
      size_t close_at = l.find(close, end_tag);
      if (close_at == std::string::npos) break;
      bool external = std::string(tag) == "script" && attrs.find(" src=") != std::string::npos;
      if (!external)
        out.push_back(csp_sha256_source(html.substr(end_tag + 1, close_at - end_tag - 1)));
      pos = close_at;
    }
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every file of the folder as "/relative/path", sorted.
std::vector<std::string> asset_keys(const fs::path& dist) {
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/";
    key.append(fs::relative(e.path(), dist).generic_string());
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// True when the folder holds index.html, one script and one style sheet and nothing else; says
// what is wrong otherwise.
bool is_one_page(const std::vector<std::string>& keys, const fs::path& dist) {
  int html = 0, js = 0, css = 0;
  for (const auto& k : keys) {
    if (k.ends_with(".html"))
      ++html;
    else if (k.ends_with(".js"))
      ++js;
    else if (k.ends_with(".css"))
      ++css;
    else {
      std::cerr << "zz_embed_assets: unexpected file " << k << " in " << dist << "\n";
      return false;
    }
  }
  if (html != 1 || js != 1 || css != 1 ||
      std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) {
    std::cerr << "zz_embed_assets: " << dist
              << " must hold exactly index.html, one script and one style sheet\n";
    return false;
  }
  return true;
}

using PageHashes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The compressed bytes of asset `i` as the array kAsset<i>.
void write_asset_array(std::ostringstream& out, std::size_t i, const std::string& key,
                       const std::string& data) {
  std::string packed = compress(data);
  out << "// " << key << ": " << data.size() << " bytes, " << packed.size()
      << " compressed\nconst std::uint8_t kAsset" << i << "[] = {";
  for (size_t j = 0; j < packed.size(); ++j) {
    if (j % 20 == 0) out << "\n   ";
    out << " " << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
  }
  out << "\n};\n\n";
}

// embedded_asset_set(): the arrays by path, and the hashes the content security policy lists.
void write_asset_set(std::ostringstream& out, const std::vector<std::string>& keys,
                     const std::vector<std::string>& global_hashes, const PageHashes& page_hashes) {
  out << "}  // namespace\n\nzz::platform::webhost::AssetSet embedded_asset_set() {\n"
      << "  zz::platform::webhost::AssetSet set;\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    out << "  set.assets.push_back({" << cpp_string(keys[i]) << ", kAsset" << i << ", sizeof kAsset"
        << i << "});\n";
  }
  for (const auto& h : global_hashes)
    out << "  set.global_hashes.push_back(" << cpp_string(h) << ");\n";
  for (const auto& [page, hashes] : page_hashes) {
    out << "  set.page_hashes[" << cpp_string(page) << "] = {";
    for (const auto& h : hashes) out << cpp_string(h) << ", ";
    out << "};\n";
  }
}

// The whole generated source.
std::string asset_table(const fs::path& dist, const std::vector<std::string>& keys,
                        const std::string& header, const std::string& ns) {
  std::ostringstream out;
  out << "// Generated by zz_embed_assets from the page's distribution folder; do not edit.\n"
      << "#include \"" << header << "\"\n\n#include <cstdint>\n\nnamespace " << ns
      << " {\n\nnamespace {\n\n";
  std::vector<std::string> global_hashes;
  PageHashes page_hashes;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string data = read_file(dist / keys[i].substr(1));
    if (keys[i].ends_with(".js")) global_hashes.push_back(csp_sha256_source(data));
    if (keys[i].ends_with(".html")) page_hashes.emplace_back(keys[i], inline_hashes(data));
    write_asset_array(out, i, keys[i], data);
  }
  write_asset_set(out, keys, global_hashes, page_hashes);
  out << "  return set;\n}\n\n}  // namespace " << ns << "\n";
  return out.str();
}

// Writes the source unless the file already holds it, so its timestamp stays and nothing that
// depends on it is rebuilt.
bool write_if_changed(const fs::path& output, const std::string& text) {
  if (fs::exists(output) && read_file(output) == text) return true;
  fs::create_directories(output.parent_path());
  std::ofstream f(output, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) {
    std::cerr << "zz_embed_assets: cannot write " << output << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: zz_embed_assets <dist-dir> <output.cpp> <header> <namespace>\n";
    return 2;
  }
  fs::path dist = argv[1];
  fs::path output = argv[2];
  std::string header = argv[3];
  std::string ns = argv[4];
  try {
    const std::vector<std::string> keys = asset_keys(dist);
    if (!is_one_page(keys, dist)) return 1;
    if (!write_if_changed(output, asset_table(dist, keys, header, ns))) return 1;
  } catch (const std::exception& e) {
    std::cerr << "zz_embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
