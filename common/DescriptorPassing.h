#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <span>
#include <vector>

namespace halcyra {

// Sends `payload` over a Unix socket with copies of `descriptors` attached (SCM_RIGHTS);
// what sendmsg returns, errno set as it left it.
inline ssize_t sendWithDescriptors(int socket, std::span<const char> payload, std::span<const int> descriptors,
                                   int flags) {
  std::vector<char> control(CMSG_SPACE(descriptors.size_bytes()));
  iovec part{const_cast<char*>(payload.data()), payload.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(descriptors.size_bytes());
  std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size_bytes());
  return ::sendmsg(socket, &message, flags);
}

}  // namespace halcyra
