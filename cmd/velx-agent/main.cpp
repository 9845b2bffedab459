/*
 * Hands the command-line arguments to the agent and returns its exit code.
 */
#include <string>
#include <vector>

#include "agent/core/startup.h"

int main(int argc, char** argv) {
  return velx::agent::Main(std::vector<std::string>(argv, argv + argc));
}
