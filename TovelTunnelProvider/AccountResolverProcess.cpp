#include "TovelTunnelProvider/AccountResolverProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TovelTunnelProvider/Capabilities.h"
#include "TovelTunnelProvider/CoreDumpExclusion.h"
#include "TovelTunnelProvider/PeerAccount.h"

namespace tovel::provider {
namespace {

struct Request {
  std::uint64_t sequence = 0;
};

struct Reply {
  std::uint64_t sequence = 0;
  std::uint32_t known = 0;
  std::uint32_t account = 0;
};

constexpr int answerLimitMilliseconds = 1000;
// Where the resolver keeps its end of the channel, once every other descriptor is closed.
constexpr int channelDescriptor = 3;

// Receives one request with the socket it names; false once the service has gone.
bool receive(Request& request, halcyra::FileDescriptor& socket) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&request, sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const auto got = halcyra::retryOnInterrupt([&] { return ::recvmsg(channelDescriptor, &message, MSG_CMSG_CLOEXEC); });
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
      socket = halcyra::FileDescriptor(descriptor);
    }
  }
  return true;
}

[[noreturn]] void serve() {
  for (;;) {
    Request request;
    halcyra::FileDescriptor socket;
    if (!receive(request, socket)) ::_exit(0);
    Reply reply{request.sequence, 0, 0};
    if (socket) {
      if (const auto account = peerAccount(socket.get())) {
        reply.known = 1;
        reply.account = *account;
      }
    }
    if (::send(channelDescriptor, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) ::_exit(0);
  }
}

[[noreturn]] void runResolver(int channel, pid_t service) {
  // Ends with the service, also when that is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != service) ::_exit(0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the service's but standard error: not its listening socket, not a tunnel.
  if (::dup2(channel, channelDescriptor) != channelDescriptor) ::_exit(71);
  ::close_range(channelDescriptor + 1, ~0U, 0);
  ::prctl(PR_SET_NAME, "tunneld-accounts");
  if (!keepOnlyCapabilities({CAP_SYS_PTRACE})) ::_exit(71);
  (void)keepOutOfCoreDumps();
  if (!holdsCapability(CAP_SYS_PTRACE)) {
    std::fputs("halcyra-tovel-tunneld: without CAP_SYS_PTRACE no caller of another user can be told apart; such "
               "callers are refused\n",
               stderr);
  }
  serve();
}

}  // namespace

std::unique_ptr<AccountResolverProcess> AccountResolverProcess::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  halcyra::FileDescriptor ours(pair[0]);
  halcyra::FileDescriptor theirs(pair[1]);
  const pid_t service = ::getpid();
  const pid_t process = ::fork();
  if (process < 0) return nullptr;
  if (process == 0) runResolver(theirs.get(), service);
  return std::unique_ptr<AccountResolverProcess>(new AccountResolverProcess(std::move(ours), process));
}

AccountResolverProcess::AccountResolverProcess(halcyra::FileDescriptor channel, pid_t process)
    : channel_(std::move(channel)), process_(process) {}

AccountResolverProcess::~AccountResolverProcess() {
  channel_.reset();
  halcyra::retryOnInterrupt([&] { return ::waitpid(process_, nullptr, 0); });
}

std::optional<uid_t> AccountResolverProcess::accountOf(int socket) {
  std::lock_guard lock(mutex_);
  const Request request{++sequence_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<Request*>(&request), sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &socket, sizeof socket);
  if (halcyra::retryOnInterrupt([&] { return ::sendmsg(channel_.get(), &message, MSG_NOSIGNAL); }) != sizeof request) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerLimitMilliseconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wanted{channel_.get(), POLLIN, 0};
    if (left.count() <= 0 || halcyra::retryOnInterrupt([&] { return ::poll(&wanted, 1, static_cast<int>(left.count())); }) != 1) {
      return std::nullopt;
    }
    Reply reply;
    if (halcyra::retryOnInterrupt([&] { return ::recv(channel_.get(), &reply, sizeof reply, 0); }) != sizeof reply) {
      return std::nullopt;
    }
    // A late answer to a request given up on.
    if (reply.sequence != request.sequence) continue;
    if (!reply.known) return std::nullopt;
    return static_cast<uid_t>(reply.account);
  }
}

}  // namespace tovel::provider
