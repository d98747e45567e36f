// Host names. There is no DNS: the system talks over the loopback only, and
// a lookup must never reach the network. Dotted IPv4 text, "localhost" and
// the names listed in /etc/hosts resolve.
#include "internal/sockets.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace plat::sock;

namespace {

// Resolves a host name to one IPv4 address without DNS, trying dotted text, then "localhost", then
// the hosts file. The returned hostent and everything it points to live in a per-thread buffer, so
// the caller must not free them. The next successful lookup on the same thread overwrites them.
struct HostBuffer {
  hostent h;
  char name[256];
  char *aliases[1];
  in_addr addr;
  char *addrs[2];
};
thread_local HostBuffer t_host;

bool same_name(const std::string &a, const char *b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first matching line wins, and aliases count like the main name. IPv6 lines fail inet_pton
// and are skipped; an unreadable file simply finds nothing.
bool from_hosts_file(const char *name, in_addr *out) {
  std::ifstream f("/etc/hosts");
  std::string line;
  while (std::getline(f, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string ip, host;
    if (!(words >> ip)) continue;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    while (words >> host) {
      if (same_name(host, name)) {
        *out = a;
        return true;
      }
    }
  }
  return false;
}

} // namespace

struct hostent *wsk_gethostbyname(const char *name) {
  if (!started()) {
    fail(WSANOTINITIALISED);
    return nullptr;
  }
  if (!name) {
    fail(WSAEFAULT);
    return nullptr;
  }
  in_addr a{};
  // Accepts only the full four-part form, so "127.1" is looked up as a name.
  if (inet_pton(AF_INET, name, &a) != 1) {
    if (same_name("localhost", name)) {
      a.s_addr = htonl(INADDR_LOOPBACK);
    } else if (strlen(name) >= sizeof(t_host.name) || !from_hosts_file(name, &a)) {
      fail(WSAHOST_NOT_FOUND);
      return nullptr;
    }
  }
  HostBuffer &b = t_host;
  // The zeroes also provide the null pointers that end the alias and address lists.
  memset(&b, 0, sizeof(b));
  snprintf(b.name, sizeof(b.name), "%s", name);
  b.addr = a;
  b.addrs[0] = reinterpret_cast<char *>(&b.addr);
  b.h.h_name = b.name;
  b.h.h_aliases = b.aliases;
  b.h.h_addrtype = AF_INET;
  b.h.h_length = sizeof(in_addr);
  b.h.h_addr_list = b.addrs;
  return &b.h;
}
