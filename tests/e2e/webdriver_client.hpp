// A small W3C WebDriver client over libcurl, and the WebKitWebDriver process it talks to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/text/result.hpp"

namespace zz::e2e {

struct HttpReply {
  long status = 0;
  nlohmann::json body;
};

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port and waits until it is ready.
  static Result<WebDriver, std::string> start(const std::string& driver_binary,
                                              std::chrono::seconds timeout);
  WebDriver(WebDriver&& o) noexcept;
  WebDriver& operator=(WebDriver&&) = delete;
  ~WebDriver();  // ends the session, then the driver's process group

  // Opens a session whose browser is `app_binary`.
  Result<void, std::string> new_session(const std::string& app_binary);
  Result<nlohmann::json, std::string> get(const std::string& path);  // path below the session
  Result<nlohmann::json, std::string> post(const std::string& path, const nlohmann::json& body);
  Result<nlohmann::json, std::string> remove(const std::string& path);
  // Runs an async script; `script` calls arguments[arguments.length - 1] with its result.
  Result<nlohmann::json, std::string> execute_async(const std::string& script);
  Result<nlohmann::json, std::string> execute(const std::string& script);
  // Polls the JS expression `expr` in the page until it gives a value other than null,
  // undefined or false, and returns that value; an error when `timeout` passes first. Keep
  // `timeout` under the driver's script time-out (30 s).
  Result<nlohmann::json, std::string> wait_for(const std::string& expr,
                                               std::chrono::milliseconds timeout);

  // The id of the first element that the CSS selector matches.
  Result<std::string, std::string> find(const std::string& css);
  // The id of the first element that the XPath expression matches.
  Result<std::string, std::string> find_xpath(const std::string& xpath);
  Result<void, std::string> click(const std::string& element);
  // Empties an input or text area, as the user selecting its text and deleting it.
  Result<void, std::string> clear(const std::string& element);
  // Types `text` into the element as key presses.
  Result<void, std::string> type(const std::string& element, const std::string& text);

 private:
  WebDriver() = default;
  Result<HttpReply, std::string> request(const std::string& method, const std::string& url,
                                         const std::string& body, long timeout_s);
  std::string base_;
  std::string session_;
  pid_t pid_ = -1;
};

}  // namespace zz::e2e
