// The network interface listing, over getifaddrs.
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/errors.h"
#include "platform/errno_text.h"
#include "platform/net.h"

namespace velx::platform {
namespace {

int prefixOf(const unsigned char* mask, std::size_t bytes) {
  int n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n += std::popcount(static_cast<unsigned>(mask[i]));
  return n;
}

}  // namespace

// getifaddrs gives an entry for each address, so one interface can turn up several times. Entries
// are merged by name, and the result keeps the order in which names first appear.
std::vector<NetInterface> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw base::Error("getifaddrs: " + ErrnoText(errno));
  // Frees the list on every way out, also when an allocation below throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);

  std::vector<NetInterface> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // Points into out, where a later emplace_back may move the elements, so it is looked up afresh
    // for each entry.
    NetInterface* entry = nullptr;
    for (NetInterface& known : out) {
      if (known.name == a->ifa_name) entry = &known;
    }
    if (entry == nullptr) {
      entry = &out.emplace_back();
      entry->name = a->ifa_name;
    }
    // The flags are or-ed over the entries, so a later entry never clears one that is set.
    entry->up = entry->up || (a->ifa_flags & IFF_UP) != 0;
    entry->loopback = entry->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // Skipped only after the interface is recorded, so one without an address is still listed.
    if (a->ifa_addr == nullptr) continue;

    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress address;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      // Without a netmask, prefixLength keeps its default.
      if (a->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        address.prefixLength =
            prefixOf(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      if (a->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        address.prefixLength =
            prefixOf(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
      }
      address.v6 = true;
    } else {
      continue;  // link-layer entries carry no IP address
    }
    // Reached only after inet_ntop has succeeded, so text holds a terminated address.
    address.ip = text;
    entry->addresses.push_back(std::move(address));
  }
  return out;
}

}  // namespace velx::platform
