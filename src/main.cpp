// The `yarro-wells` executable: everything lives in yw::daemon.
#include <string>
#include <vector>

#include "daemon/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return yw::daemon::entry(args);
}
