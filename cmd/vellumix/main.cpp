/*
 * Hands the command-line arguments to the desktop and returns its exit code.
 */
#include <string>
#include <vector>

#include "winui/desktop.h"

int main(int argc, char** argv) {
  return velx::winui::Main(std::vector<std::string>(argv, argv + argc));
}
