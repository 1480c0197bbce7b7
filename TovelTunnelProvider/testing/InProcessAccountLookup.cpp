/*
 * Answers account questions in the calling process: asking runs the lookup function at once,
 * stores its result and raises an eventfd, so a loop that polls the descriptor wakes for it.
 * Collecting the answers lowers the eventfd and hands over the whole stored batch.
 */
#include "TovelTunnelProvider/testing/InProcessAccountLookup.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "TovelTunnelProvider/PeerAccount.h"
#include "common/FileDescriptor.h"

namespace tovel::testsupport {
namespace {

using provider::AccountLookup;
using provider::AccountLookupFailed;

// Used by one thread, the listener's.
class InProcessAccountLookup final : public AccountLookup {
 public:
  explicit InProcessAccountLookup(AccountOf accountOf)
      : accountOf_(accountOf ? accountOf : &provider::peerAccount), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ready_) throw AccountLookupFailed("no event descriptor for account lookups");
  }

  int descriptor() const override { return ready_.get(); }

  void ask(std::uint64_t question, int socket) override {
    // The answer is stored before the eventfd is raised, so a wake-up finds it in place.
    answered_.push_back({question, accountOf_(socket)});
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(ready_.get(), &one, sizeof one);
  }

  std::vector<Answer> answers() override {
    std::uint64_t count = 0;
    // One read takes the counter back to zero, so three questions need one collection. With
    // nothing asked the non-blocking read returns at once and the batch is empty.
    [[maybe_unused]] const auto got = ::read(ready_.get(), &count, sizeof count);
    return std::exchange(answered_, {});
  }

 private:
  const AccountOf accountOf_;
  halcyra::FileDescriptor ready_;
  std::vector<Answer> answered_;
};

}  // namespace

std::shared_ptr<AccountLookup> accountLookupInThisProcess(AccountOf accountOf) {
  return std::make_shared<InProcessAccountLookup>(accountOf);
}

}  // namespace tovel::testsupport
