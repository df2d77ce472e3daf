// The program as the whole-program tests drive it: the same start, with WebDriver automation
// allowed. The release binary never allows automation.
#include "app/shell/run_app.hpp"

int main(int argc, char** argv) {
  return zz::app::shell::program_main(argc, argv,
                                      zz::app::shell::RunOptions{.automation_allowed = true});
}
