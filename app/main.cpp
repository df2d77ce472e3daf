// The program's entry: everything happens in run_app.
#include "app/run_app.hpp"
#include "platform/http/client.hpp"

int main() {
  // Maps nothing: the HTTP library is loaded and set up at the first request.
  zz::platform::http::global_init();
  zz::app::run_app();
  return 0;
}
