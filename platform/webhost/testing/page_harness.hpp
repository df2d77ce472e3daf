// Test support for pages served by the host: an asset set built from literal files, a main-loop
// pump with a deadline, and a command handler that records what pages report.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/webhost/assets.hpp"
#include "platform/webhost/host.hpp"

namespace zz::platform::webhost::testing {

class TestAssets {
 public:
  void add(std::string path, std::string content);
  // The set points into this object: keep it alive while the host serves it.
  AssetSet set() const;

 private:
  std::deque<std::pair<std::string, std::string>> files_;  // path, compressed
};

// Runs the default main context until done() holds or the timeout passes; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct Report {
  std::string window;
  nlohmann::json args;
};

// Answers "report" calls with null and keeps their arguments; other calls go to `next`.
class Reports {
 public:
  CommandHandler handler(CommandHandler next = {});
  const std::vector<Report>& all() const { return *reports_; }
  // The first report from `window` whose args hold `key`, once one has arrived.
  const Report* find(const std::string& window, const std::string& key) const;
  bool wait_for(const std::string& window, const std::string& key,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::shared_ptr<std::vector<Report>> reports_ = std::make_shared<std::vector<Report>>();
};

}  // namespace zz::platform::webhost::testing
