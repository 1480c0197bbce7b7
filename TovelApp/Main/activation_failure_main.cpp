// halcyra-tovel-activation-failure: reads the activation helper's event lines on its
// input and prints the sentence the window would show for its failure, so that a
// script reports it in the product's words. Status 0 when a failure was found, 1 when
// the helper reported none.
#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ErrorSentences.h"
#include "TovelCore/Foundation/Error.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("event", std::string()) != "failed") continue;
    const auto domain = event.value("domain", std::string(tovel::systemExtensionErrorDomain));
    const auto code = event.contains("code") && event["code"].is_number_integer() ? event["code"].get<std::int64_t>() : 1;
    std::cout << tovel::errorSentence(tovel::PlatformError(domain, code)) << "\n";
    return 0;
  }
  return 1;
}
