/*
 * Turns a thrown exception into a googletest result without ending the test, so several failing
 * calls can be checked in a row.
 */
#pragma once

// Test helper: the statement must throw TovelError with the given case.

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"

// The do-while makes the macro one statement that takes a semicolon. A statement with a comma
// outside parentheses would be split into two macro arguments. Exceptions not derived from
// std::exception pass through.
#define EXPECT_TOVEL_ERROR(statement, expectedCase)                                          \
  do {                                                                                       \
    try {                                                                                    \
      statement;                                                                             \
      ADD_FAILURE() << #statement " did not throw; expected " << (expectedCase);             \
    } catch (const ::tovel::TovelError& thrownError) {                                       \
      EXPECT_EQ(thrownError.errorCase(), (expectedCase)) << #statement;                      \
    } catch (const std::exception& thrownOther) {                                            \
      ADD_FAILURE() << #statement " threw " << thrownOther.what() << "; expected " << (expectedCase); \
    }                                                                                        \
  } while (false)
