// Entry of the test programs. The test files of one folder share one program
// (the library and WebKitGTK are linked once per folder, not once per file);
// each ctest entry runs the tests of one file only, in a process of its own:
//
//   <program> --tests_from=<folder>/<file>.cpp [gtest flags...]
//
// Without --tests_from the program runs every test it holds, as gtest's own
// main does. A --gtest_filter given beside it narrows the file's tests
// further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFlag = "--tests_from=";

// gtest's pattern syntax: '*' any run of characters, '?' any one.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_match(std::string_view patterns, std::string_view name) {
  while (true) {
    const size_t colon = patterns.find(':');
    if (glob_match(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// "POSITIVE[-NEGATIVE]", as --gtest_filter reads it.
bool filter_matches(std::string_view filter, std::string_view name) {
  const size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  if (!positive.empty() && !any_match(positive, name)) return false;
  return dash == std::string_view::npos || !any_match(filter.substr(dash + 1), name);
}

bool from_file(const char* file, const std::string& wanted) {
  const std::string_view f = file == nullptr ? "" : file;
  if (f == wanted) return true;
  return f.size() > wanted.size() && f.substr(f.size() - wanted.size()) == wanted &&
         f[f.size() - wanted.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  std::string wanted;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], kFlag.data(), kFlag.size()) == 0) {
      wanted = argv[i] + kFlag.size();
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  testing::InitGoogleTest(&count, args.data());

  if (!wanted.empty()) {
    const std::string given = GTEST_FLAG_GET(filter);
    std::string filter;
    int found = 0;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        if (!from_file(info.file(), wanted)) continue;
        ++found;
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        if (!filter_matches(given, name)) continue;
        if (!filter.empty()) filter += ':';
        filter += name;
      }
    }
    if (found == 0) {
      std::fprintf(stderr, "%s: no test comes from %s\n", argv[0], wanted.c_str());
      return 1;
    }
    // Nothing left after the given filter: a pattern that matches no name.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  }
  return RUN_ALL_TESTS();
}
