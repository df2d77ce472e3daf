// A real host for the page-bridge tests: a probe page under the program's own manifest and grant
// table, plus a test-only "report" command through which the probe hands back what it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/bridge/manifest.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/host.hpp"
#include "platform/webhost/testing/page_harness.hpp"

namespace zz::app::bridge::testing {

inline constexpr const char* kProbePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="/assets/probe.js"></script></head><body></body></html>
)HTML";

// `probe_js` is served as /assets/probe.js from `assets`, which the host reads while it serves,
// so the caller keeps it alive as long as the host; `report_windows` are the window labels that
// may call "report".
inline Result<std::unique_ptr<platform::webhost::Host>, std::string> probe_host(
    platform::webhost::testing::TestAssets& assets, const char* probe_js,
    std::vector<std::string> report_windows) {
  namespace webhost = platform::webhost;
  assets.add("/index.html", kProbePage);
  assets.add("/assets/probe.js", probe_js);
  webhost::AssetSet page = assets.set();
  auto ctx = generated_context(page);
  if (!ctx.ok()) return zz::err(ctx.error());
  webhost::HostConfig config;
  config.app_name = ctx->config.product_name;
  config.app_version = ctx->config.version;
  config.assets = page;
  config.content_security_policy = ctx->config.content_security_policy;
  config.grants = ctx->grants;
  config.grants.add("report", {webhost::ExecutionContext::Local, std::move(report_windows), {}});
  return webhost::Host::create(std::move(config));
}

}  // namespace zz::app::bridge::testing
