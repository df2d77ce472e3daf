#include "tools/search_places.hpp"

#include "tools/display_name.hpp"

namespace zz::tools::search {
namespace {

// The names from the root down to `node`, each followed by "/", each through `add`.
template <typename Add>
void append_folder_names(const FolderNode* node, std::string& out, Add add) {
  std::vector<const FolderNode*> chain;
  for (; node != nullptr; node = node->parent.get()) chain.push_back(node);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    add(out, (*it)->name);
    out += '/';
  }
}

}  // namespace

// The real path of a folder of the walk, from the real path of the walk's root.
std::string real_path_of_folder(std::string_view root_real, const FolderNode* node) {
  std::string out(root_real);
  if (node == nullptr) return out;
  if (out.empty() || out.back() != '/') out += '/';
  append_folder_names(node, out, [](std::string& o, std::string_view n) { o += n; });
  out.pop_back();
  return out;
}

const std::string& ReportedName::get() {
  if (!built_) {
    append_folder_names(folder_, value_,
                        [](std::string& o, std::string_view n) { o += shown_name(n); });
    value_ += shown_name(name_);
    built_ = true;
  }
  return value_;
}

}  // namespace zz::tools::search
