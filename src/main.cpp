// The program's entry: everything else is run_program (src/platform/linux/program.hpp).

#include "src/platform/linux/program.hpp"

int main(int argc, char** argv) { return vessly::platform::gtk::run_program(argc, argv); }
