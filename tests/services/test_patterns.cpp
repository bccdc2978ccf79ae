#include "services/patterns.hpp"

#include <gtest/gtest.h>

namespace {

using namespace dossarim::services;

TEST(GlobMatch, StarsMatchAnyRunIncludingSeparators) {
  struct Row {
    const char* pattern;
    const char* text;
    bool matches;
  } rows[] = {
      {"/*", "/a", true},
      {"/*", "/a/b/c", true},
      {"/*", "/.hidden", true},
      {"/*", "", false},
      {"", "", true},
      {"", "/", false},
      {"/a/*.pdf", "/a/b.pdf", true},
      {"/a/*.pdf", "/a/b.pdf.exe", false},
      {"a**b", "ab", true},
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axbyd", false},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"?", "x", false},  // only "*" is special
  };
  for (const auto& row : rows) {
    EXPECT_EQ(glob_match(row.pattern, row.text), row.matches) << row.pattern << " ~ " << row.text;
  }
}

TEST(UrlPattern, RejectsSyntaxOutsideTheLanguage) {
  for (const char* text : {"", "no-scheme", "1http://x", "http://", "http://user@host",
                           "http://host:99999", "http://host:port", "http://[::1]:80",
                           "http://*:8080", "http://ho st", "https://host/?q=1", "mailto:"}) {
    EXPECT_FALSE(UrlPattern::parse(text)) << text;
  }
  for (const char* text : {"http://localhost:3001", "http://localhost:3001/*", "https://*",
                           "mailto:*", "https://host/?*", "https://host/#*"}) {
    EXPECT_TRUE(UrlPattern::parse(text)) << text;
  }
}

TEST(UrlPattern, ComparesParsedComponents) {
  struct Row {
    const char* pattern;
    const char* url;
    bool matches;
  } rows[] = {
      {"http://localhost:3001", "http://localhost:3001/any/page?x#y", true},
      {"http://localhost:3001", "HTTP://LOCALHOST:3001/", true},
      {"http://localhost:3001", "http://localhost:3002/", false},
      {"http://localhost:3001", "http://localhost:3001.example.net/", false},
      {"http://localhost:3001", "http://user@localhost:3001/", false},
      {"http://localhost:3001", "http://localhost:3001@evil.com/", false},
      {"http://localhost:3001", "https://localhost:3001/", false},
      {"https://app.example.pt", "https://app.example.pt:443/x", true},
      {"https://app.example.pt", "https://app.example.pt:444/x", false},
      {"https://app.example.pt/*", "https://app.example.pt", true},
      {"https://app.example.pt/docs/*", "https://app.example.pt/other", false},
      {"https://*", "https://any.host:8443/x", true},
      {"https://*", "https://user:pw@any.host/", false},
      {"mailto:*", "mailto:a@b.pt", true},
      {"mailto:*", "mailto://evil/", false},
      {"tel:*", "mailto:a@b.pt", false},
  };
  for (const auto& row : rows) {
    auto pattern = UrlPattern::parse(row.pattern);
    ASSERT_TRUE(pattern) << row.pattern;
    EXPECT_EQ(pattern->matches(std::string_view(row.url)), row.matches)
        << row.pattern << " ~ " << row.url;
  }
}

}  // namespace
