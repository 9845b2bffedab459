// The test tree as a program, named by how it is started (velx or velx-sh): for the completion
// scripts, which call the program, and for regenerating the expected pages with `docs`.
#include <filesystem>
#include <iostream>

#include "test_tree.h"

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename().string();
  auto root = velx::cli::testing::BuildTestTree(name, nullptr);
  try {
    velx::cli::Execute(*root, velx::cli::Args(argv + 1, argv + argc), {std::cout, std::cerr});
    return 0;
  } catch (const velx::cli::UsageError& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}
