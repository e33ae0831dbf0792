// Configuration text for the runs of the tests: the bank and the plugins that take part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A bank of `accounts` accounts of 1000 each, on MySQL.
std::string MySqlBank(int64_t accounts);

struct Section {
  // `more`: further lines of the section, each ending in a newline.
  Section(std::string plugin, int threads, std::string more = "")
      : plugin(std::move(plugin)), threads(threads), more(std::move(more)) {}
  std::string plugin;
  int threads;
  std::string more;
};

// The plugins' sections, each enabled and after a blank line.
std::string Sections(const std::vector<Section>& sections);

}  // namespace e2e
