// Prints the desktop app's assembled page, as the program builds it, for the browser tests.
#include <cstdio>
#include <exception>
#include <string>

#include "winui/assets.h"

int main() {
  try {
    std::string html = velx::winui::page();
    if (std::fwrite(html.data(), 1, html.size(), stdout) != html.size() || std::fflush(stdout)) {
      std::perror("vellumix_page");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellumix_page: %s\n", e.what());
    return 1;
  }
}
