// svcbounce_base: start, stop, restart, reload, check or report a service.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bincheck") == 0) {
    std::puts("BinCheck ok");
    return 0;
  }
  std::fprintf(stderr, "svcbounce_base: no action is available yet.\n");
  return 1;
}
