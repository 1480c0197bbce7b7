#pragma once

#include "common/Uuid.h"

namespace tovel::testsupport {

// Two start attempts whose identifiers the tables of expected texts spell out.
inline const halcyra::Uuid attemptA = *halcyra::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
inline const halcyra::Uuid attemptB = *halcyra::Uuid::parse("fedcba98-7654-4321-8fed-cba987654321");

}  // namespace tovel::testsupport
