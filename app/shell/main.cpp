// The program's entry: everything happens in run_app.
#include "app/shell/run_app.hpp"

int main(int argc, char** argv) {
  return zz::app::shell::program_main(argc, argv, zz::app::shell::RunOptions{});
}
