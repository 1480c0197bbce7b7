/*
 * Checks which cookies sessionCookieHeader picks and how it joins them. A row of cases gives the
 * cookies by name, value and secure mark with the header expected; headerOf builds the list, calls
 * the function and frees the list again, so the rows share no state.
 */
#include "TovelMac/ShopBrowser/SessionCookieHeader.h"

#include <gtest/gtest.h>

namespace tovel {
namespace {

struct CookieSpec {
  const char* name;
  const char* value;
  bool secure;
};

// The header of a list of cookies, as the cookie store would hand them over.
std::optional<std::string> headerOf(std::initializer_list<CookieSpec> specs) {
  GList* cookies = nullptr;
  for (const auto& spec : specs) {
    // Domain, path and age are the same for all cookies because the choice rests on name and
    // secure mark; an age of -1 means no expiry date.
    SoupCookie* cookie = soup_cookie_new(spec.name, spec.value, "10.77.0.1", "/", -1);
    soup_cookie_set_secure(cookie, spec.secure);
    cookies = g_list_append(cookies, cookie);
  }
  auto header = sessionCookieHeader(cookies);
  // The function under test only borrows the list, so the cookies are freed here, after the header
  // has been built as a string of its own.
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return header;
}

TEST(SessionCookieHeader, CarriesOnlyTheSecureSessionCookie) {
  struct Case {
    const char* name;
    std::initializer_list<CookieSpec> cookies;
    std::optional<std::string> header;
  } cases[] = {
      {"no cookies", {}, std::nullopt},
      {"the secure session cookie", {{"__Host-halcyra_session", "s3cr3t", true}}, "__Host-halcyra_session=s3cr3t"},
      {"among others",
       {{"theme", "dark", true}, {"__Host-halcyra_session", "s3cr3t", true}, {"plain", "1", false}},
       "__Host-halcyra_session=s3cr3t"},
      {"the session cookie without the secure mark", {{"__Host-halcyra_session", "s3cr3t", false}}, std::nullopt},
      {"a name that differs in case", {{"__host-halcyra_session", "s3cr3t", true}}, std::nullopt},
      {"a name with a suffix", {{"__Host-halcyra_session2", "s3cr3t", true}}, std::nullopt},
      {"two kept cookies join as one header",
       {{"__Host-halcyra_session", "a", true}, {"__Host-halcyra_session", "b", true}},
       "__Host-halcyra_session=a; __Host-halcyra_session=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerOf(c.cookies), c.header) << c.name;
}

}  // namespace
}  // namespace tovel
