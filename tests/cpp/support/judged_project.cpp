/*
 * Sets up the temporary project folder with its protected `.env`, builds the orchestrator over it
 * and reads numbers from the environment.
 */
#include "judged_project.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "core/uuid.hpp"

namespace velk::testing {

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  // The fallback serves only an unset variable; text that does not start with a number gives 0.
  return v ? std::strtoul(v, nullptr, 10) : fallback;
}

void JudgedProjectTest::SetUp() {
  // The random UUID keeps test processes running side by side apart.
  root_ = std::filesystem::temp_directory_path() / (prefix_ + core::Uuid::new_v4().to_string());
  std::filesystem::create_directories(root_);
  std::ofstream(root_ / ".env") << "KEY=secret\n";
}

void JudgedProjectTest::TearDown() { std::filesystem::remove_all(root_); }

rezu::Orchestrator JudgedProjectTest::orchestrator(std::shared_ptr<const policy::CommandPolicy> policy) const {
  return rezu::Orchestrator(rezu::FileWriteSettings{{"output"}, {}}, root_.string(), std::move(policy), std::nullopt,
                            {(root_ / ".env").string()});
}

}  // namespace velk::testing
