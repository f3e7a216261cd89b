// The Quorvel program.
#include "dlpc900/gui/app.hpp"

int main(int argc, char** argv) { return dlpc900::gui::run_application(argc, argv); }
