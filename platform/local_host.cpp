// SPDX-License-Identifier: MIT
#include "platform/local_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/socket_ops.h"

namespace chat {

namespace {

// The first IPv4 address of an interface that is up and not loopback; empty
// when there is none.
std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (const ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    found = detail::DottedIPv4(in->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return found;
}

// The address the host name stands for, by the dialog's rules.
std::string LookUpName(const std::string& name) {
  if (name.empty()) return "0.0.0.0";
  if (name[0] >= '0' && name[0] <= '9') {
    in_addr parsed{};
    return ::inet_aton(name.c_str(), &parsed) != 0 ? name : std::string();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0 || !answer) return std::string();
  const auto* in = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
  std::string dotted = detail::DottedIPv4(in->sin_addr.s_addr);
  ::freeaddrinfo(answer);
  return dotted;
}

}  // namespace

std::string LocalHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return std::string();
  return std::string(name, ::strnlen(name, sizeof name));
}

std::string LocalHostAddress() {
  std::string address = LookUpName(LocalHostName());
  // Debian maps the host name to 127.0.1.1; others on the network could not
  // reach the host there, so prefer the address of a real interface.
  if (address.empty() || IsLoopbackIPv4(address)) {
    address = FirstInterfaceAddress();
    if (address.empty()) address = "127.0.0.1";
  }
  return address;
}

bool IsLoopbackIPv4(const std::string& dotted) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, dotted.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

int InterfaceIndexOf(const std::string& dotted) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, dotted.c_str(), &wanted) != 1) return 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (const ifaddrs* it = list; it && index == 0; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (in->sin_addr.s_addr == wanted.s_addr)
      index = static_cast<int>(::if_nametoindex(it->ifa_name));
  }
  ::freeifaddrs(list);
  return index;
}

bool TcpPortTaken(int port, const std::string& bind_address) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_address.empty() && ::inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) != 1)
    return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the server binds: a port whose last connections linger in TIME_WAIT
  // is free to it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                     errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    // A leading zero could be read as octal elsewhere: not decimal text here.
    const bool leading_zero = digits > 1 && text[i - digits] == '0';
    if (digits == 0 || digits > 3 || value > 255 || leading_zero) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace chat
