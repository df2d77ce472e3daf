// The program's entry: everything happens in run_app.
#include "app/run_app.hpp"

int main() { return zz::app::run_app(); }
