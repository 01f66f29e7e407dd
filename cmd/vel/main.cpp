#include <cstdio>

int main() {
  std::fputs("vel: not built yet\n", stderr);
  return 1;
}
