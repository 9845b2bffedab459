// A second writer for the concurrency test: raises the counter kept in the e-mail field of
// the named profile the given number of times, each time under the profile file's lock, with
// a token that names the count.
#include <cstdio>
#include <exception>
#include <string>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_writer PROFILE ROUNDS\n");
    return 2;
  }
  const std::string name = argv[1];
  const int rounds = std::stoi(argv[2]);
  try {
    for (int i = 0; i < rounds; ++i) {
      velx::config::Update([&](velx::config::File& file) {
        velx::config::Profile p = file.Get(name).value_or(velx::config::Profile{});
        int count = p.Email.empty() ? 0 : std::stoi(p.Email);
        if (count != i)
          throw std::runtime_error("count " + std::to_string(count) + " at round " +
                                   std::to_string(i));
        p.Email = std::to_string(count + 1);
        p.Token = name + "-" + p.Email;
        p.APIBase = "https://" + name + ".example";
        file.Set(name, p);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "config_writer %s: %s\n", name.c_str(), e.what());
    return 1;
  }
  return 0;
}
