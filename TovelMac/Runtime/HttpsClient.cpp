#include "TovelMac/Runtime/HttpsClient.h"

#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/HttpsTransport.h"

namespace tovel {

HttpsClient::HttpsClient(HttpsClientConfiguration configuration)
    : state_(std::make_shared<State>(std::move(configuration))) {}

HttpsClient::~HttpsClient() { invalidate(); }

void HttpsClient::invalidate() {
  HttpsTransport& transport = HttpsTransport::shared();
  std::lock_guard lock(state_->mutex);
  state_->invalidated = true;
  for (std::uint64_t id : state_->active) transport.cancel(id, UrlLoadingError::Code::cancelled);
}

bool HttpsClient::isInvalidated() const {
  std::lock_guard lock(state_->mutex);
  return state_->invalidated;
}

co::Task<HttpsResponse> HttpsClient::send(HttpsRequest request) {
  // The frame keeps the state: the client may go while the request waits.
  std::shared_ptr<State> client = state_;
  HttpsTransport& transport = HttpsTransport::shared();
  const std::stop_token token = co_await co::cancellationToken();
  if (token.stop_requested()) throw UrlLoadingError(UrlLoadingError::Code::cancelled);

  co::ReplySlot<HttpsOutcome> done;
  const std::uint64_t id = transport.nextId();
  auto transfer = std::make_unique<HttpsTransfer>(id, client, std::move(request), done);
  {
    // Registered and queued under the client's lock, so an invalidation either finds
    // the transfer queued or happened before and refuses it here.
    std::lock_guard lock(client->mutex);
    if (client->invalidated) throw UrlLoadingError(UrlLoadingError::Code::cancelled, "invalidated");
    client->active.push_back(id);
    transport.start(std::move(transfer));
  }
  co::CancellationHandler onCancel(token, [id, &transport] { transport.cancel(id, UrlLoadingError::Code::cancelled); });
  HttpsOutcome outcome = co_await done.wait();
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  co_return std::move(std::get<HttpsResponse>(outcome));
}

}  // namespace tovel
