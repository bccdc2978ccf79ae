#pragma once

// Sample pages for the page readers' tests, kept under tests/fixtures/.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

// The whole text of tests/fixtures/<relative>; throws when the file cannot be read.
inline std::string read_fixture(std::string_view relative) {
  const std::string path =
      std::string(DOSSARIM_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read fixture " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace testing_support
