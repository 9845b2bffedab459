// README.txt, the guide every export part carries for whoever holds it, and the operating
// systems' steps for opening a disk image, which that guide and the open and extract commands
// print. Both come in the build's edition's wording (edition::CommandText).
#pragma once

#include <cstdint>
#include <string>

#include "exports/format.h"

namespace velx::exports {

// The README of the part that manifest.Part names (part 1 when it names none of them). Pure:
// no files, no clock.
std::string Readme(const Manifest& manifest);

// Seven lines (Windows, macOS, Linux) telling how to open the image at image; hasVHD says
// whether the image already ends in a VHD footer.
std::string MountInstructions(const std::string& image, bool hasVHD);

// The decimal digits of n with "," between groups of three from the right (1,073,741,824).
std::string commas(std::int64_t n);

}  // namespace velx::exports
