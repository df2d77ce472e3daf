// The program as the whole-program tests drive it: the same start, with WebDriver automation
// allowed. The release binary never allows automation.
#include "app/shell/run_app.hpp"

int main(int argc, char** argv) {
  return zz::app::program_main(argc, argv, zz::app::RunOptions{.automation_allowed = true});
}
