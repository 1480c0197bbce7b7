/*
 * Sends two open descriptors over a socket pair and checks that what arrives refers to the same
 * files. The message is received with plain recvmsg calls, so the sender's control data is checked
 * independently.
 */
#include "common/DescriptorPassing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/FileDescriptor.h"

namespace halcyra {
namespace {

TEST(DescriptorPassing, TheReceiverGetsThePayloadAndACopyOfEveryDescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const FileDescriptor sending(pair[0]);
  const FileDescriptor receiving(pair[1]);
  const FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A second, different file makes a swapped order or a repeated descriptor show up.
  const FileDescriptor second(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int sent[] = {first.get(), second.get()};
  const char payload[] = {'q', 'u'};
  ASSERT_EQ(sendWithDescriptors(sending.get(), payload, sent, MSG_NOSIGNAL), 2);

  char bytes[2] = {};
  // The buffer is read through a cmsghdr pointer, so it needs that type's alignment; its size
  // leaves room for two descriptors with padding.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(receiving.get(), &message, MSG_CMSG_CLOEXEC), 2);
  EXPECT_EQ(std::string(bytes, 2), "qu");
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(header->cmsg_type, SCM_RIGHTS);
  // The exact length shows that both descriptors arrived in one header.
  ASSERT_EQ(header->cmsg_len, CMSG_LEN(2 * sizeof(int)));
  int received[2];
  std::memcpy(received, CMSG_DATA(header), sizeof received);
  for (int i = 0; i < 2; ++i) {
    // A received descriptor belongs to this process and is closed by its wrapper.
    const FileDescriptor copy(received[i]);
    struct stat original {}, arrived {};
    ASSERT_EQ(::fstat(sent[i], &original), 0);
    ASSERT_EQ(::fstat(copy.get(), &arrived), 0);
    // Descriptor numbers may differ after passing, so the file is identified by inode and device
    // together.
    EXPECT_EQ(arrived.st_ino, original.st_ino);
    EXPECT_EQ(arrived.st_dev, original.st_dev);
  }
}

}  // namespace
}  // namespace halcyra
