// Times the YAML layer on a realistic project file and on hostile documents
// (an exponential alias document, deep nesting), which must be refused
// quickly and without growing memory, and the template pass on a text dense
// with placeholders.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/project.hpp"
#include "config/template.hpp"
#include "config/yaml.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void run(const char* name, int rounds, F&& f) {
  auto start = Clock::now();
  std::string result;
  for (int i = 0; i < rounds; ++i) result = f();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  std::printf("%-34s %10.1f us/op   %s\n", name, us, result.c_str());
}

std::string alias_bomb(int levels) {
  std::string s = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int l = 1; l < levels; ++l) {
    s += "l" + std::to_string(l) + ": &l" + std::to_string(l) + " [";
    for (int i = 0; i < 10; ++i) s += (i ? ", *l" : "*l") + std::to_string(l - 1);
    s += "]\n";
  }
  return s;
}

}  // namespace

int main() {
  std::string project;
  {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path() /
                     "tests/fixtures/projects/full/project.yml");
    std::stringstream ss;
    ss << in.rdbuf();
    project = ss.str();
  }
  run("full project.yml", 2000, [&] {
    auto r = velk::config::ProjectConfig::from_yaml(project);
    return std::string(r ? "read" : r.error().display());
  });
  const std::string bomb = alias_bomb(10);  // 10^10 nodes written out
  run("alias bomb (10 levels)", 200, [&] {
    auto r = velk::config::parse_yaml(bomb);
    return std::string(r ? "accepted" : r.error().display());
  });
  run("alias bomb read as project.yml", 200, [&] {
    auto r = velk::config::ProjectConfig::from_yaml("name: x\n" + bomb);
    return std::string(r ? "accepted" : r.error().display());
  });
  std::string deep(100000, '[');
  run("100000 nested sequences", 200, [&] {
    auto r = velk::config::parse_yaml(deep);
    return std::string(r ? "accepted" : r.error().display());
  });
  // One line of 200,000 placeholders: substitution stays linear in the text.
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "${region} ";
  const velk::config::TemplateVars vars{{"region", "eu"}};
  run("template pass, 200000 on one line", 20, [&] {
    auto r = velk::config::substitute_templates(line, vars, "p.yml");
    return r ? std::to_string(r->size()) + " bytes" : r.error().message();
  });
  return 0;
}
