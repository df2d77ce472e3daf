// The program's entry: everything happens in run_app.
#include "app/run_app.hpp"
#include "platform/http/client.hpp"

int main() {
  // Before any thread exists: the HTTP library's global set-up may not be thread-safe.
  zz::platform::http::global_init();
  zz::app::run_app();
  return 0;
}
