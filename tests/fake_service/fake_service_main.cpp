// The fake service as a process of its own, for tests that start several programs: it listens
// on 127.0.0.1 (a port of the system's choice), turns on the /_fake/ control routes, prints
// "listening {origin}" and a line feed, and serves until its standard input closes.
#include <iostream>
#include <string>

#include "tests/fake_service/fake_service.hpp"

int main() {
  bc::tests::FakeService fake;
  fake.enable_control_routes();
  std::cout << "listening " << fake.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.stop();
  return 0;
}
