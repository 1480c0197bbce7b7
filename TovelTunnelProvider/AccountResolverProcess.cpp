#include "TovelTunnelProvider/AccountResolverProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TovelTunnelProvider/Capabilities.h"
#include "TovelTunnelProvider/CoreDumpExclusion.h"
#include "TovelTunnelProvider/PeerAccount.h"
#include "TovelTunnelProvider/ServiceLog.h"
#include "TovelTunnelProvider/SystemAccounts.h"
#include "TovelTunnelProvider/SystemCallAllowlist.h"
#include "common/DescriptorPassing.h"
#include "common/ProcessDescriptor.h"
#include "common/SanitizerBuild.h"

namespace tovel::provider {
namespace {

struct Question {
  std::uint64_t number = 0;
};

struct Reply {
  std::uint64_t question = 0;
  std::uint32_t known = 0;
  std::uint32_t account = 0;
};

// Where the resolver keeps its end of the channel, once every other descriptor is closed.
constexpr int channelDescriptor = 3;
// What it runs as in place of root: a system account of its own, which owns no file and
// no login and which no other process runs as, so that none but root may signal it. The
// install makes it.
constexpr const char* accountName = "halcyra-tovel-accounts";
// Without that account, the kernel's overflow uid and gid (nobody's on Debian), which own
// no file either but are shared with NFS's squashed users and other daemons.
constexpr SystemAccount nobody{65534, 65534};
// Its first reply, before any question: it is set up.
constexpr std::uint64_t readyQuestion = 0;
// Forking, dropping privileges and loading the filter take milliseconds, and so does its end.
constexpr int readyLimitMilliseconds = 5000;
constexpr int endLimitMilliseconds = 1000;

// What reading a caller's namespace takes, the channel, memory, and the end.
constexpr std::initializer_list<const char*> resolverSystemCalls = {
    "recvmsg", "sendto", "sendmsg", "getsockopt", "pidfd_open", "ioctl", "openat", "open", "read", "close",
    "fstat", "newfstatat", "statx", "poll", "ppoll", "brk", "mmap", "munmap", "mremap", "madvise", "futex",
    "clock_gettime", "rt_sigreturn", "restart_syscall", "exit", "exit_group",
#if defined(HALCYRA_ADDRESS_SANITIZER)
    // The sanitizers' runtime.
    "write", "getpid", "gettid", "sigaltstack", "rt_sigprocmask", "mprotect", "sched_yield", "prlimit64",
#endif
};

// Receives one question with the socket it names; false once the service has gone.
bool receive(Question& question, halcyra::FileDescriptor& socket) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&question, sizeof question};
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

bool reply(const Reply& answer) {
  return halcyra::retryOnInterrupt([&] { return ::send(channelDescriptor, &answer, sizeof answer, MSG_NOSIGNAL); }) ==
         sizeof answer;
}

[[noreturn]] void serve() {
  if (!reply({readyQuestion, 0, 0})) ::_exit(0);
  for (;;) {
    Question question;
    halcyra::FileDescriptor socket;
    if (!receive(question, socket)) ::_exit(0);
    Reply answer{question.number, 0, 0};
    if (socket) {
      if (const auto account = peerAccount(socket.get())) {
        answer.known = 1;
        answer.account = *account;
      }
    }
    if (!reply(answer)) ::_exit(0);
  }
}

[[noreturn]] void refuseToRun(const std::string& why) {
  logLine("the process that tells callers' accounts apart %s", why.c_str());
  ::_exit(71);
}

[[noreturn]] void runResolver(int channel, pid_t service, std::optional<SystemAccount> becomes) {
  // Ends with the service, also when that is killed, until it reads the channel.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != service) ::_exit(0);
  // A stop of the service, or of its whole control group, ends the service first and
  // this one with it, through the channel's end: it never looks ended to a service that
  // is still stopping its tunnel. Nor do a terminal's signals, which reach the process
  // group in front alone, reach its own.
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);
  // Once the service has gone, a group of its own that holds a stopped process is
  // orphaned: the kernel then hangs it up (SIGHUP, left to end it) and continues it, which
  // the service, without CAP_KILL, could not do for another account's process.
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the service's but the standard streams: not its listening socket, not a tunnel.
  if (::dup2(channel, channelDescriptor) != channelDescriptor) ::_exit(71);
  if (::close_range(channelDescriptor + 1, ~0U, 0) != 0) refuseToRun("cannot close what it inherited");
  if (::chdir("/") != 0) refuseToRun("cannot leave the service's directory");
  ::prctl(PR_SET_NAME, "tunneld-accounts");
  // Root only for as long as it takes to give root up.
  if (becomes ? !becomeUserKeepingOnly(becomes->uid, becomes->gid, {CAP_SYS_PTRACE})
              : !keepOnlyCapabilities({CAP_SYS_PTRACE})) {
    refuseToRun("cannot give up root and every capability but CAP_SYS_PTRACE");
  }
  // Set after the change of uid, which resets it. So does the death signal, which the
  // service, without CAP_KILL, could no longer send to another account's process anyway:
  // from here on the channel's end is what ends it.
  (void)keepOutOfCoreDumps();
  if (!holdsCapability(CAP_SYS_PTRACE)) {
    logLine("without CAP_SYS_PTRACE no caller of another user can be told apart; such callers are refused");
  }
  if (const auto failed = allowOnlySystemCalls(resolverSystemCalls)) {
    refuseToRun("cannot install its system call filter: " + *failed);
  }
  serve();
}

bool holdsRoot() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  ::getresuid(&real, &effective, &saved);
  return real == 0 || effective == 0 || saved == 0;
}

std::string channelFailure(const char* what, int error) {
  return std::string("the process that tells callers' accounts apart ") + what + " (" + std::strerror(error) + ")";
}

}  // namespace

std::unique_ptr<AccountResolverProcess> AccountResolverProcess::start() {
  // Read once, as the service starts; as anyone but root it stays who it is.
  std::optional<SystemAccount> becomes;
  if (holdsRoot()) {
    becomes = accountNamed(accountName);
    if (!becomes) {
      logLine("there is no system account %s (the install makes it): the process that tells callers' accounts "
              "apart runs as nobody, and any other process of nobody's can stop this service",
              accountName);
      becomes = nobody;
    }
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  halcyra::FileDescriptor ours(pair[0]);
  halcyra::FileDescriptor theirs(pair[1]);
  const pid_t service = ::getpid();
  const pid_t process = ::fork();
  if (process < 0) return nullptr;
  if (process == 0) runResolver(theirs.get(), service, becomes);
  theirs.reset();
  auto processDescriptor = halcyra::openProcessDescriptor(process);
  std::unique_ptr<AccountResolverProcess> resolver(
      new AccountResolverProcess(std::move(ours), std::move(processDescriptor), process));
  pollfd ready{resolver->channel_.get(), POLLIN, 0};
  Reply first;
  if (halcyra::retryOnInterrupt([&] { return ::poll(&ready, 1, readyLimitMilliseconds); }) != 1 ||
      ::recv(resolver->channel_.get(), &first, sizeof first, MSG_DONTWAIT) != sizeof first ||
      first.question != readyQuestion) {
    return nullptr;
  }
  return resolver;
}

AccountResolverProcess::AccountResolverProcess(halcyra::FileDescriptor channel,
                                               halcyra::FileDescriptor processDescriptor, pid_t process)
    : channel_(std::move(channel)), processDescriptor_(std::move(processDescriptor)), process_(process) {}

AccountResolverProcess::~AccountResolverProcess() {
  // Its channel's end ends it; one that is stopped ends once continued, which a process of
  // its session may always do.
  channel_.reset();
  ::kill(process_, SIGCONT);
  pollfd ended{processDescriptor_.get(), POLLIN, 0};
  if (processDescriptor_ && halcyra::retryOnInterrupt([&] { return ::poll(&ended, 1, endLimitMilliseconds); }) == 1) {
    ::waitpid(process_, nullptr, WNOHANG);
  }
}

void AccountResolverProcess::ask(std::uint64_t question, int socket) {
  const Question sent{question};
  const std::span payload(reinterpret_cast<const char*>(&sent), sizeof sent);
  const int descriptors[] = {socket};
  if (halcyra::retryOnInterrupt([&] {
        return halcyra::sendWithDescriptors(channel_.get(), payload, descriptors, MSG_NOSIGNAL | MSG_DONTWAIT);
      }) == static_cast<ssize_t>(sizeof sent)) {
    return;
  }
  const int error = errno;
  // A full channel, or the room of root's processes for sockets in flight taken (by any
  // of them, past this one's limit of open files): this question waits for no room.
  if (error == EAGAIN || error == ENOBUFS || error == ETOOMANYREFS || error == ENOMEM) {
    throw AccountQuestionNotSent(channelFailure("cannot be asked now", error));
  }
  throw AccountLookupFailed(channelFailure("can no longer be asked", error));
}

std::vector<AccountLookup::Answer> AccountResolverProcess::answers() {
  std::vector<Answer> answered;
  for (;;) {
    Reply reply;
    const auto got = halcyra::retryOnInterrupt([&] { return ::recv(channel_.get(), &reply, sizeof reply, MSG_DONTWAIT); });
    if (got < 0 && errno == EAGAIN) return answered;
    if (got == 0) throw AccountLookupFailed("the process that tells callers' accounts apart has ended");
    if (got < 0) throw AccountLookupFailed(channelFailure("cannot be heard", errno));
    if (got != sizeof reply) throw AccountLookupFailed("the process that tells callers' accounts apart answered out of form");
    answered.push_back({reply.question, reply.known ? std::optional<uid_t>(reply.account) : std::nullopt});
  }
}

}  // namespace tovel::provider
