// The stand-in tool server (tests/fixtures/mcp/stand_in_server.py) and
// checks shared by the tool-server tests.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::mcp::testing {

inline std::string stand_in_script() { return std::string(VELK_SOURCE_DIR) + "/tests/fixtures/mcp/stand_in_server.py"; }

// The interpreter itself (not a wrapper script that may stand in for it on
// the search path and add variables of its own to the environment). The test
// scripts name it in VELK_TEST_PYTHON: a ctest reached through a version
// manager's shim runs with that manager's own Python first on the search path.
inline const std::string& python() {
  static const std::string path = [] {
    if (const char* named = std::getenv("VELK_TEST_PYTHON"); named && *named) return std::string(named);
    std::string out;
    if (FILE* f = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

// The command line of the stand-in with `args`.
inline std::vector<std::string> stand_in(std::vector<std::string> args = {}) {
  std::vector<std::string> cmd{python(), stand_in_script()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// The server written with the MCP Python SDK (tests/fixtures/mcp/sdk_server.py).
inline std::vector<std::string> sdk_server() {
  return {python(), std::string(VELK_SOURCE_DIR) + "/tests/fixtures/mcp/sdk_server.py"};
}

// Every child this test process started has been reaped (none left, not even
// a zombie).
inline void expect_no_children() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A fresh directory under the temporary directory, removed on destruction.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag) {
    path = std::filesystem::temp_directory_path() /
           ("velk_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace velk::mcp::testing
