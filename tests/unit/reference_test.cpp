// docs/reference.md against the builtins the interpreter registers: a heading
// per builtin module in the registry's order, under each a line per builtin
// of that module in registration order, of the form
// "- `name`(arguments): result." Every problem is listed by name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "program/module.h"

namespace {

struct ModuleNames {
  std::string module;
  std::vector<std::string> names;
};

std::vector<ModuleNames> registered_modules;

void note_module(const BuiltinModule& module, unsigned first, unsigned end) {
  ModuleNames m{module.name, {}};
  for (unsigned i = first; i < end; ++i)
    if (Name* e = system_prefix_scope()->find_ordinal(i)) m.names.emplace_back(e->text);
  registered_modules.push_back(m);
}

struct Entry {
  std::string name;
  int line;
};

struct Section {
  std::string module;
  int line;
  std::vector<Entry> entries;
};

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(Reference, EveryBuiltinHasItsLineAndEveryLineNamesOne) {
  CaptureLog log;
  Logger* saved = syslog;
  syslog = &log;
  registered_modules.clear();
  system_setup(note_module);
  system_teardown();
  syslog = saved;

  const std::string path = ZOT_SOURCE_DIR "/docs/reference.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::vector<Section> sections;
  std::vector<std::string> problems;
  static const std::regex heading("^## (\\S+)\\s*$");
  static const std::regex entry("^- `([^`]+)`\\(.*\\): .*\\S\\.$");
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch m;
    if (std::regex_match(text, m, heading)) {
      sections.push_back({m[1], line, {}});
    } else if (text.rfind("- ", 0) == 0) {
      if (sections.empty())
        problems.push_back("line " + std::to_string(line) + ": an entry before the first module heading");
      else if (!std::regex_match(text, m, entry))
        problems.push_back("line " + std::to_string(line) +
                           ": not of the form \"- `name`(arguments): result.\": " + text);
      else
        sections.back().entries.push_back({m[1], line});
    }
  }

  std::map<std::string, std::string> module_of;   // builtin name -> its module
  for (const ModuleNames& m : registered_modules)
    for (const std::string& n : m.names) module_of.emplace(n, m.module);

  // The headings: one per module, in the registry's order.
  std::vector<std::string> order, headings;
  for (const ModuleNames& m : registered_modules) order.push_back(m.module);
  std::map<std::string, const Section*> by_module;
  for (const Section& s : sections) {
    headings.push_back(s.module);
    if (!by_module.emplace(s.module, &s).second)
      problems.push_back("line " + std::to_string(s.line) + ": a second heading ## " + s.module);
    if (std::find(order.begin(), order.end(), s.module) == order.end())
      problems.push_back("line " + std::to_string(s.line) + ": ## " + s.module + " is no builtin module");
  }
  if (headings != order) problems.push_back("the module headings are not " + join(order) + " in this order");

  for (const ModuleNames& m : registered_modules) {
    auto found = by_module.find(m.module);
    if (found == by_module.end()) {
      problems.push_back("no heading ## " + m.module + " (its builtins: " + join(m.names) + ")");
      continue;
    }
    const Section& s = *found->second;
    std::set<std::string> documented, registered(m.names.begin(), m.names.end());
    std::vector<std::string> missing, written;
    for (const Entry& e : s.entries) {
      if (!documented.insert(e.name).second)
        problems.push_back("line " + std::to_string(e.line) + ": a second entry for " + e.name);
      if (registered.count(e.name)) {
        written.push_back(e.name);
        continue;
      }
      auto other = module_of.find(e.name);
      problems.push_back("line " + std::to_string(e.line) + ": ## " + m.module + " has an entry for " +
                         e.name +
                         (other == module_of.end() ? ", which names no builtin"
                                                   : ", a builtin of the " + other->second + " module"));
    }
    for (const std::string& n : m.names)
      if (!documented.count(n)) missing.push_back(n);
    if (!missing.empty())
      problems.push_back("## " + m.module + " has no entry for " + join(missing) + " (registered by the " +
                         m.module + " module)");
    // Registration order, among the names written where they belong.
    std::vector<std::string> expected;
    for (const std::string& n : m.names)
      if (std::find(written.begin(), written.end(), n) != written.end()) expected.push_back(n);
    std::vector<std::string> unique_written;
    for (const std::string& n : written)
      if (std::find(unique_written.begin(), unique_written.end(), n) == unique_written.end())
        unique_written.push_back(n);
    if (unique_written != expected)
      problems.push_back("## " + m.module + ": the entries are not in registration order, which is " +
                         join(expected));
  }

  std::string report;
  for (const std::string& p : problems) report += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << path << " does not match the registered builtins:" << report;
}

}   // namespace
