// Keeps one CPU busy for the given number of seconds, then exits by itself:
//
//   bench_spin SECONDS
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int seconds = 0;
  if (argc != 2 ||
      std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), seconds).ptr !=
          argv[1] + std::strlen(argv[1]) ||
      seconds <= 0 || seconds > 600) {
    std::fputs("usage: bench_spin SECONDS (1 to 600)\n", stderr);
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  volatile unsigned long long work = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) work = work + 1;
  }
  return 0;
}
