/*
 * Builds the TOML text of a run; the top-level keys must precede the sections, since a key after a
 * header belongs to that section.
 */
#include "tests/e2e/support/config_text.h"

namespace e2e {

std::string MySqlBank(int64_t accounts) {
  return "row_count = " + std::to_string(accounts) + "\ninitial_balance = 1000\nfor_mysql = true\n";
}

std::string Sections(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& s : sections) {
    text += "\n[" + s.plugin + "]\nenabled = true\nthreads = " + std::to_string(s.threads) + "\n" + s.more;
  }
  return text;
}

}  // namespace e2e
