#include <string>
#include <vector>

#include "agent/startup.h"

int main(int argc, char** argv) {
  return velx::agent::Main(std::vector<std::string>(argv, argv + argc));
}
