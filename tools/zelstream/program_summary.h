// Test support: what a run of the zelstream program printed, read as its tests read it.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/zelstream/program_runner.h"

namespace Zelstream::Testing {

// The exit code and both outputs of a run, for failure messages.
inline std::string Describe(const ProgramResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\n--- stdout\n" + result.out +
         "--- stderr\n" + result.err;
}

// The summary of a run with --json; fails the test when it is no JSON object.
inline nlohmann::json Summary(const ProgramResult& result) {
  const nlohmann::json json = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_TRUE(json.is_object()) << "standard output is no JSON object:\n" << Describe(result);
  return json.is_object() ? json : nlohmann::json::object();
}

}  // namespace Zelstream::Testing
