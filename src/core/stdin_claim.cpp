/*
 * Holds one process-wide atomic flag, which goes from false to true and stays there.
 */
#include "core/stdin_claim.hpp"

#include <atomic>

namespace velk::core {
namespace {

std::atomic<bool> g_claimed{false};

}  // namespace

void claim_standard_input() { g_claimed.store(true); }

bool standard_input_claimed() { return g_claimed.load(); }

}  // namespace velk::core
