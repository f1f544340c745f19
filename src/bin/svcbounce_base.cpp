// svcbounce_base: start, stop, restart, reload, check or report a service.
#include "svcbounce/command.h"

int main(int argc, char** argv) { return Zembra::SvcBounce::Command::main_entry(argc, argv); }
