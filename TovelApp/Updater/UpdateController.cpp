/*
 * Runs one update check at a time, from fetching the feed to handing a verified archive to the
 * user driver. A request lowers the can-check flag and spawns a task, which picks the newest item,
 * asks the delegate, downloads, compares size and signature, and only then saves. Expected
 * failures travel as exceptions carrying a sentence, which the outer task shows before it raises
 * the flag again. Cancellation ends the task without a word to the user.
 */
#include "TovelApp/Updater/UpdateController.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "TovelCore/Pairing/PrivateFiles.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "common/Base64.h"
#include "common/Ed25519.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;

// A check that ends with a sentence for the user.
class UpdateCheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the body of a 200 reply of at most cap bytes and turns other outcomes into a sentence
// for the user.
co::Task<std::vector<std::uint8_t>> download(HttpsClient& client, const std::string& url, std::size_t cap) {
  HttpsRequest request;
  request.url = url;
  request.maxBodyBytes = cap;
  request.totalTimeout = 10min;
  HttpsResponse response;
  bool unreachable = false;
  try {
    response = co_await client.send(std::move(request));
  } catch (const HttpsBodyTooLarge&) {
    throw UpdateCheckFailure("The update is larger than expected.");
  } catch (const UrlLoadingError&) {
    unreachable = true;
  }
  // A coroutine cannot await inside a catch handler, hence the flag. A load that failed because
  // the check was cancelled leaves here as a cancellation, so it is not reported as an unreachable
  // server.
  if (unreachable) {
    co_await co::checkCancelled();
    throw UpdateCheckFailure("The update server could not be reached.");
  }
  if (response.head.status != 200) throw UpdateCheckFailure("The update server refused the request.");
  co_return std::move(response.body);
}

bool signatureVerifies(const UpdateItem& item, halcyra::ByteSpan archive, halcyra::ByteSpan key) {
  // A missing signature or one that is not base64 counts as invalid, the same as one that does not
  // match.
  if (!item.signature) return false;
  const auto signature = halcyra::base64Decode(*item.signature);
  return signature && halcyra::ed25519::verify(key, archive, *signature);
}

// Takes what follows the last slash, so a/b/x.zip gives x.zip. An empty name or a dot name would
// denote a directory, so a fixed name replaces it.
std::string archiveName(const std::string& url) {
  const auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "update.zip";
  return name;
}

// The archive goes into a fresh 0700 directory, written once and never over anything.
std::filesystem::path save(const std::filesystem::path& downloads, const std::string& name,
                           halcyra::ByteSpan archive) {
  const auto base = downloads.empty() ? std::filesystem::path(g_get_tmp_dir()) : downloads;
  std::string pattern = (base / "halcyra-tovel-update-XXXXXX").string();
  // Replaces the X's in place, so from here on pattern holds the real directory name that the
  // clean-up needs.
  if (!::mkdtemp(pattern.data())) throw UpdateCheckFailure("The update could not be saved.");
  const auto path = std::filesystem::path(pattern) / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::rmdir(pattern.c_str());
    throw UpdateCheckFailure("The update could not be saved.");
  }
  const bool complete = privatefiles::writeAll(fd, archive) && privatefiles::synchronise(fd);
  ::close(fd);
  if (!complete) {
    ::unlink(path.c_str());
    ::rmdir(pattern.c_str());
    throw UpdateCheckFailure("The update could not be saved.");
  }
  return path;
}

}  // namespace

UpdateController::UpdateController(GMainContext* context, UpdaterDelegate& delegate, UpdateUserDriver& user,
                                   UpdateControllerSettings settings)
    : context_(context), delegate_(delegate), user_(user), settings_(std::move(settings)) {}

// The running check works on this object's members, so it is told to stop.
UpdateController::~UpdateController() { session_.cancel(); }

void UpdateController::startUpdater() {
  if (started_) return;
  started_ = true;
  setCanCheck(true);
}

// Reports the present value at once, so an observer set before startUpdater hears false first.
void UpdateController::observeCanCheck(std::function<void(bool)> observer) {
  observer_ = std::move(observer);
  if (observer_) observer_(canCheck_);
}

void UpdateController::setCanCheck(bool value) {
  if (canCheck_ == value) return;
  canCheck_ = value;
  if (observer_) observer_(value);
}

void UpdateController::checkForUpdates() {
  if (!canCheck_) return;
  // Lowered before the task is spawned, so a second request returns at the test above.
  setCanCheck(false);
  session_ = co::spawn(context_, check());
}

co::Task<void> UpdateController::check() {
  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    co_await runCheck();
  } catch (const CancellationError&) {
    // Kept apart from the failures, as a cancelled check must reach neither the user nor the
    // observer.
    cancelled = true;
  } catch (const UpdateCheckFailure& error) {
    failure = error.what();
  } catch (const std::exception&) {
    failure = "The update check failed.";
  }
  if (cancelled) co_return;
  if (failure) user_.showUpdateError(*failure);
  setCanCheck(true);
}

co::Task<void> UpdateController::runCheck() {
  const auto feed = delegate_.feedURLString();
  if (!feed) throw UpdateCheckFailure("The update feed is not configured.");
  HttpsClient client(settings_.transport);
  const auto document = co_await download(client, *feed, maximumUpdateFeedBytes);
  const auto items = parseUpdateFeed(document);
  if (!items) throw UpdateCheckFailure("The update feed could not be read.");
  const auto newest = newestUpdate(*items, settings_.runningVersion);
  if (!newest) {
    user_.showUpToDate();
    co_return;
  }
  std::optional<PlatformError> refusal;
  // The archive address is dereferenced below without a test, so the delegate has to refuse items
  // that have none.
  if (!delegate_.shouldProceedWithUpdate(*newest, refusal)) {
    throw UpdateCheckFailure(refusal ? refusal->what() : "The update was refused.");
  }
  // The announced length limits the download if it is below the general maximum: with 4000
  // announced, a 5000-byte body is cut off as too large.
  const auto cap = std::min(newest->length.value_or(maximumUpdateArchiveBytes), maximumUpdateArchiveBytes);
  const auto archive = co_await download(client, *newest->fileURL, static_cast<std::size_t>(cap));
  // The limit catches only longer bodies; a shorter one arrives whole and is caught here.
  if (newest->length && archive.size() != *newest->length) {
    throw UpdateCheckFailure("The update is not the size the feed announced.");
  }
  // Checked on the bytes in memory, before save, so nothing unverified is written to disk.
  if (!signatureVerifies(*newest, archive, settings_.publicKey)) {
    throw UpdateCheckFailure("The update's signature is not valid.");
  }
  VerifiedUpdate update{newest->version, newest->shortVersion,
                        save(settings_.downloads, archiveName(*newest->fileURL), archive)};
  user_.showUpdateFound(update);
}

}  // namespace tovel
