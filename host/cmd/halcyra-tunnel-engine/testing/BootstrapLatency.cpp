// The time from a bootstrap client's start to its first reply (direct ICE path, over
// twenty starts), and the latency of one onboarding request through the warm tunnel
// against the same HTTPS request made straight to the shop, in one run. Each request
// opens a new TCP and TLS connection either way, as the bootstrap client does.
// Run by tools/bench; needs root and /dev/net/tun.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/ToolArguments.h"
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/ScopedEnv.h"

namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;
using Clock = std::chrono::steady_clock;

constexpr int warmRequests = 5;
constexpr int timedRequests = 100;
constexpr int timedStarts = 20;

struct Figures {
  double medianMs = 0;
  double meanMs = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (const double sample : samples) sum += sample;
  return {samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

std::string stats(int32_t handle) {
  char* text = zqBootstrapStats(handle);
  std::string out = text ? nlohmann::json::parse(text)["transportState"].get<std::string>() : "";
  std::free(text);
  return out;
}

// One health request through the tunnel; true for a 200 reply.
bool throughTunnel(int32_t handle) {
  char* text = zqBootstrapRequest(handle, "/api/onboarding/health", nullptr, 0);
  const bool ok = text && nlohmann::json::parse(text)["status"] == 200;
  std::free(text);
  return ok;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same request straight to the shop's onboarding server, on a connection of its own.
bool direct(const std::string& caFile) {
  CURL* curl = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, "shop.example.com:3443:10.66.0.1");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, "https://shop.example.com:3443/api/onboarding/health");
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return ok;
}

template <typename Request>
std::vector<double> time(Request request) {
  for (int i = 0; i < warmRequests; ++i) {
    if (!request()) return {};
  }
  std::vector<double> samples;
  for (int i = 0; i < timedRequests; ++i) {
    const auto began = Clock::now();
    if (!request()) return {};
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  // It takes no arguments: any is a mistake.
  const halcyra::ToolArguments arguments(argc, argv, "bootstrap-latency", 0);
  if (const auto reason = engine::testing::netnsUnavailableReason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BootstrapShopWorld world;
  if (!world.start()) return 1;
  const engine::testing::ScopedEnv caFile("SSL_CERT_FILE", world.pki.caPem().c_str());
  const engine::testing::WithoutProxies withoutProxies;

  const std::string configuration = world.configuration(static_cast<std::int64_t>(std::time(nullptr)));
  const auto startClient = [&] {
    return world.inside([&] {
      return zqBootstrapStart(configuration.c_str(), world.setupKey.data(),
                              static_cast<int32_t>(world.setupKey.size()));
    });
  };
  // From the start to the first reply, asked for at once, as the application does.
  std::vector<double> firstReplies;
  for (int i = 0; i < timedStarts; ++i) {
    const auto began = Clock::now();
    const int32_t started = startClient();
    const bool replied = started > 0 && throughTunnel(started);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (started > 0) zqBootstrapStop(started);
    if (!replied) {
      std::printf("start %d: no first reply (%d) after %.0f ms\n", i + 1, started, elapsed);
      return 1;
    }
    firstReplies.push_back(elapsed);
  }
  std::sort(firstReplies.begin(), firstReplies.end());
  const auto starts = figures(firstReplies);
  std::printf("first reply after the start, %d starts: median %.0f ms, mean %.0f ms, min %.0f ms, max %.0f ms\n",
              timedStarts, starts.medianMs, starts.meanMs, firstReplies.front(), firstReplies.back());

  const int32_t handle = startClient();
  if (handle <= 0) {
    std::printf("the bootstrap client did not start (%d)\n", handle);
    return 1;
  }
  if (!engine::testing::eventually([&] { return stats(handle) == "direct-path-ready"; }, 60s)) {
    std::printf("no direct path: %s\n", stats(handle).c_str());
    return 1;
  }
  const auto tunnelled = time([&] { return throughTunnel(handle); });
  zqBootstrapStop(handle);

  // Straight to the onboarding server across the namespaces' link, not through WireGuard.
  world.device.mustRun({"ip", "route", "add", std::string(BootstrapShopWorld::destination) + "/32", "via",
                        "11.0.0.3"});
  std::vector<double> straight;
  world.inside([&] {
    straight = time([&] { return direct(world.pki.caPem()); });
    return 0;
  });
  if (tunnelled.empty() || straight.empty()) {
    std::printf("a request failed\n");
    return 1;
  }
  const auto a = figures(tunnelled);
  const auto b = figures(straight);
  std::printf("%d health requests each, new connection per request\n", timedRequests);
  std::printf("| path | median | mean |\n|---|---|---|\n");
  std::printf("| bootstrap tunnel (direct ICE path) | %.2f ms | %.2f ms |\n", a.medianMs, a.meanMs);
  std::printf("| straight to the shop | %.2f ms | %.2f ms |\n", b.medianMs, b.meanMs);
  std::printf("ratio of medians: %.2f\n", a.medianMs / b.medianMs);
  curl_global_cleanup();
  return 0;
}
