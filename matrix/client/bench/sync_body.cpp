// Writes the benchmark's generated sync bodies to files, for feeding the same bodies to another SDK.
#include <fstream>
#include <iostream>

#include "../tests/generated_sync.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: matrix_client_sync_body INITIAL.json INCREMENTAL.json\n";
    return 2;
  }
  using namespace zirk::matrix::client::testing;
  std::ofstream(argv[1], std::ios::binary) << initial_sync_body(1000, 45, "s1");
  std::ofstream(argv[2], std::ios::binary) << incremental_sync_body(100, 1000, "s2");
  return 0;
}
