// A project folder that commands are judged in, as a run judges them: a
// fresh temporary directory whose `.env` ("KEY=secret") is the protected
// file, removed after the test, and the orchestrator over it (writes allowed
// below "output"). Also the numbers a seeded generator takes from the
// environment (VELK_GEN_SEED, VELK_GEN_ROUNDS).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"

namespace velk::testing {

// The number the environment variable `name` holds, or `fallback` when it is
// not set.
unsigned long env_number(const char* name, unsigned long fallback);

class JudgedProjectTest : public ::testing::Test {
 protected:
  // `prefix` begins the temporary folder's name.
  explicit JudgedProjectTest(std::string prefix) : prefix_(std::move(prefix)) {}

  // Makes the folder and its `.env`; a fixture adding more calls this first.
  void SetUp() override;
  void TearDown() override;

  // The orchestrator a run of this project judges with, under `policy`.
  rezu::Orchestrator orchestrator(std::shared_ptr<const policy::CommandPolicy> policy) const;

  std::filesystem::path root_;

 private:
  std::string prefix_;
};

}  // namespace velk::testing
