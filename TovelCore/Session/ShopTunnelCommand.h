#pragma once

#include <ostream>
#include <variant>

#include "TovelCore/Documents/SiteConfiguration.h"
#include "common/Uuid.h"

namespace tovel {

// What the session coordinator asks its caller to do with a shop's tunnel; the
// caller carries it out and reports the outcome back as connection events.
class ShopTunnelCommand {
 public:
  struct Start {
    halcyra::Uuid siteID;
    halcyra::Uuid attempt;
    SiteConfiguration configuration;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Stop {
    halcyra::Uuid siteID;
    halcyra::Uuid attempt;
    friend bool operator==(const Stop&, const Stop&) = default;
  };

  using Value = std::variant<Start, Stop>;

  static ShopTunnelCommand start(const halcyra::Uuid& siteID, const halcyra::Uuid& attempt,
                                 const SiteConfiguration& configuration) {
    return ShopTunnelCommand(Start{siteID, attempt, configuration});
  }
  static ShopTunnelCommand stop(const halcyra::Uuid& siteID, const halcyra::Uuid& attempt) {
    return ShopTunnelCommand(Stop{siteID, attempt});
  }

  const Value& value() const { return value_; }
  // nullptr when the command is of the other case.
  const Start* asStart() const { return std::get_if<Start>(&value_); }
  const Stop* asStop() const { return std::get_if<Stop>(&value_); }

  friend bool operator==(const ShopTunnelCommand&, const ShopTunnelCommand&) = default;

 private:
  explicit ShopTunnelCommand(Value value) : value_(std::move(value)) {}

  Value value_;
};

std::ostream& operator<<(std::ostream& out, const ShopTunnelCommand& command);

}  // namespace tovel
