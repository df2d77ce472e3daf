/*
 * Starts a WebDriver server process on a loopback port and drives a browser session in it with
 * JSON over HTTP. A caller goes through start, then new_session, then the page calls, because
 * those build their URLs from the session id that new_session stores. Get, post and remove unwrap
 * the reply's "value" member; scripts, element lookups and element actions are built on post.
 * Failures of transport, JSON parsing or HTTP status come back as error strings. The object owns
 * the process, and its destructor ends the session before it stops the process group.
 */
#include "tests/e2e/webdriver_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace zz::e2e {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the one received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
// then reads the choice back. The socket is closed before returning so that the driver can bind
// the port itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

Result<HttpReply, std::string> WebDriver::request(const std::string& method, const std::string& url,
                                                  const std::string& body, long timeout_s) {
  CURL* curl = curl_easy_init();
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // This option turns the request into a POST, so GET must skip it; for DELETE the custom method
  // set above still supplies the verb. libcurl keeps the pointer without copying, so the body has
  // to outlive the transfer.
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode rc = curl_easy_perform(curl);
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // An HTTP error status is not a failure here: a 404 with a JSON body is returned as a reply, and
  // callers check the status themselves.
  if (rc != CURLE_OK) return zz::err(fmt::format("{} {}: {}", method, url, curl_easy_strerror(rc)));
  // With exceptions turned off, malformed input yields a discarded value, which the next check
  // turns into an error.
  reply.body = nlohmann::json::parse(response, nullptr, false);
  if (reply.body.is_discarded())
    return zz::err(fmt::format("{} {}: not JSON: {}", method, url, response));
  return reply;
}

Result<WebDriver, std::string> WebDriver::start(const std::string& driver_binary,
                                                std::chrono::seconds timeout) {
  WebDriver d;
  int port = free_port();
  std::string port_arg = fmt::format("--port={}", port);
  const char* argv[] = {driver_binary.c_str(), port_arg.c_str(), "--host=127.0.0.1", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new process group whose id is its own pid. The destructor
  // relies on this to signal the driver and its descendants together without hitting the test
  // process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&d.pid_, driver_binary.c_str(), nullptr, &attr,
                       const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number directly, so strerror takes rc and not errno.
  if (rc != 0) return zz::err(fmt::format("cannot start {}: {}", driver_binary, strerror(rc)));
  d.base_ = fmt::format("http://127.0.0.1:{}", port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A refused connection just means another round. The short request limit keeps one stuck probe
    // from using up the wait, though the last probe may run about 2 s past the deadline.
    auto status = d.request("GET", d.base_ + "/status", "", 2);
    if (status && status->body["value"]["ready"] == true) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return zz::err(std::string("WebKitWebDriver did not become ready"));
}

// The source gives up its pid and session so that its destructor neither ends the session nor
// kills the driver now owned by the new object. The explicit clear is needed because a moved-from
// string has unspecified contents.
WebDriver::WebDriver(WebDriver&& o) noexcept
    : base_(std::move(o.base_)), session_(std::move(o.session_)), pid_(o.pid_) {
  o.pid_ = -1;
  o.session_.clear();
}

WebDriver::~WebDriver() {
  // Sent while the driver can still answer; the outcome is ignored, since the process is stopped
  // next anyway.
  if (!session_.empty()) (void)request("DELETE", base_ + "/session/" + session_, "", 20);
  if (pid_ > 0) {
    // A negative pid addresses the whole group. The driver then has 100 polls of 50 ms, about 5 s,
    // to exit before SIGKILL.
    kill(-pid_, SIGTERM);
    // The driver and the program it started share the group; reap the driver with a bound.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Result<void, std::string> WebDriver::new_session(const std::string& app_binary) {
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", app_binary}, {"args", nlohmann::json::array()}}}}}}}};
  // The driver picks the port of the program's inspector by binding a free port and letting it
  // go; two drivers starting side by side can pick the same one, and one program then gets both
  // sessions. The session starts of all whole-program cases go one at a time: once a start has
  // answered, its program holds its port.
  const int lock = ::open(ZZ_E2E_SESSION_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Blocks until other holders, in this process or another, let go. Closing the descriptor
  // releases the lock, whether or not the session opened; if the file cannot be opened, the start
  // goes ahead unlocked.
  if (lock >= 0) ::flock(lock, LOCK_EX);
  auto r = request("POST", base_ + "/session", caps.dump(), 120);
  if (lock >= 0) ::close(lock);
  if (!r) return zz::err(r.error());
  if (r->status != 200) return zz::err(fmt::format("new session refused: {}", r->body.dump()));
  // Stored only after a 200 reply, so after a refused start the destructor has no session to
  // delete.
  session_ = r->body["value"]["sessionId"].get<std::string>();
  return {};
}

// With session "abc", the path "/url" becomes base_ + "/session/abc/url". A status other than 200
// turns into an error carrying the driver's whole reply.
Result<nlohmann::json, std::string> WebDriver::get(const std::string& path) {
  auto r = request("GET", base_ + "/session/" + session_ + path, "", 60);
  if (!r) return zz::err(r.error());
  if (r->status != 200) return zz::err(fmt::format("GET {}: {}", path, r->body.dump()));
  return r->body["value"];
}

Result<nlohmann::json, std::string> WebDriver::post(const std::string& path,
                                                    const nlohmann::json& body) {
  auto r = request("POST", base_ + "/session/" + session_ + path, body.dump(), 60);
  if (!r) return zz::err(r.error());
  if (r->status != 200) return zz::err(fmt::format("POST {}: {}", path, r->body.dump()));
  return r->body["value"];
}

Result<nlohmann::json, std::string> WebDriver::remove(const std::string& path) {
  auto r = request("DELETE", base_ + "/session/" + session_ + path, "", 60);
  if (!r) return zz::err(r.error());
  if (r->status != 200) return zz::err(fmt::format("DELETE {}: {}", path, r->body.dump()));
  return r->body["value"];
}

// The args list stays empty, so the completion callback that the driver appends is the script's
// sole argument.
Result<nlohmann::json, std::string> WebDriver::execute_async(const std::string& script) {
  return post("/execute/async", {{"script", script}, {"args", nlohmann::json::array()}});
}

Result<nlohmann::json, std::string> WebDriver::execute(const std::string& script) {
  return post("/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
}

// Doubled braces are format escapes; braces inside `expr` are inserted untouched. An expression
// that throws counts as null and is tried again, while 0 and an empty string count as met. With a
// timeout of 5000 ms the page polls every 20 ms until its own clock passes the start plus 5000.
Result<nlohmann::json, std::string> WebDriver::wait_for(const std::string& expr,
                                                        std::chrono::milliseconds timeout) {
  // The loop in the page stops at the deadline, so a miss comes back as an answer rather than
  // as the driver's script time-out.
  auto r = execute_async(fmt::format(R"JS(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + {};
    (function poll() {{
      let v = null;
      try {{ v = ({}); }} catch (e) {{ v = null; }}
      if ((v !== null && v !== undefined && v !== false) || Date.now() > deadline)
        done({{ v: v === undefined ? null : v, met: v !== null && v !== undefined && v !== false }});
      else setTimeout(poll, 20);
    }})();
  )JS",
                                     timeout.count(), expr));
  if (!r) return r;
  if ((*r)["met"] != true)
    return zz::err(fmt::format("still not so after {} ms: {}", timeout.count(), expr));
  return (*r)["v"];
}

namespace {

// The member name under which WebDriver replies carry an element's id.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Checks the shape before reading, so a null or unexpected value becomes an error instead of a
// JSON exception.
Result<std::string, std::string> element_id(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains(kElementKey) || !value[kElementKey].is_string())
    return zz::err(fmt::format("not an element reference: {}", value.dump()));
  return value[kElementKey].get<std::string>();
}

}  // namespace

// The returned id is what click, clear and type expect as `element`.
Result<std::string, std::string> WebDriver::find(const std::string& css) {
  auto r = post("/element", {{"using", "css selector"}, {"value", css}});
  if (!r) return zz::err(r.error());
  return element_id(*r);
}

Result<std::string, std::string> WebDriver::find_xpath(const std::string& xpath) {
  auto r = post("/element", {{"using", "xpath"}, {"value", xpath}});
  if (!r) return zz::err(r.error());
  return element_id(*r);
}

// The command has no parameters, but WebDriver expects a JSON object as the body of a POST, hence
// the empty one.
Result<void, std::string> WebDriver::click(const std::string& element) {
  auto r = post("/element/" + element + "/click", nlohmann::json::object());
  if (!r) return zz::err(r.error());
  return {};
}

Result<void, std::string> WebDriver::clear(const std::string& element) {
  auto r = post("/element/" + element + "/clear", nlohmann::json::object());
  if (!r) return zz::err(r.error());
  return {};
}

Result<void, std::string> WebDriver::type(const std::string& element, const std::string& text) {
  auto r = post("/element/" + element + "/value", {{"text", text}});
  if (!r) return zz::err(r.error());
  return {};
}

}  // namespace zz::e2e
