#pragma once

// Small pieces shared by the two users of libcurl: the portal client (src/citius/client.cpp)
// and the services' HTTP transfers (src/services/http_transfer.cpp). Include only from those
// files.

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dossarim::common::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ShareCleanup {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SharePtr = std::unique_ptr<CURLSH, ShareCleanup>;
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

// curl_global_init is not safe to run twice at once; the first caller runs it.
inline CURLcode global_init_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The whole content of a file; absent when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The system trust store as a PEM bundle: the bundle curl was built to use, or the usual
// Debian location.
inline std::string system_ca_bundle(CURL* easy) {
  char* built_in = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in != nullptr) {
    if (auto data = read_file(built_in)) return *data;
  }
  if (auto data = read_file("/etc/ssl/certs/ca-certificates.crt")) return *data;
  return {};
}

// Applies options one after another and keeps the first failure's description.
class Setup {
 public:
  explicit Setup(CURL* easy, CURLSH* share = nullptr) : easy_(easy), share_(share) {}
  template <typename T>
  Setup& opt(CURLoption option, T value) {
    if (ok()) {
      if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK) {
        cause_ = curl_easy_strerror(rc);
      }
    }
    return *this;
  }
  template <typename T>
  Setup& share_opt(CURLSHoption option, T value) {
    if (ok()) {
      if (CURLSHcode rc = curl_share_setopt(share_, option, value); rc != CURLSHE_OK) {
        cause_ = curl_share_strerror(rc);
      }
    }
    return *this;
  }
  void fail(std::string cause) {
    if (ok()) cause_ = std::move(cause);
  }
  bool ok() const { return cause_.empty(); }
  const std::string& cause() const { return cause_; }

 private:
  CURL* easy_;
  CURLSH* share_;
  std::string cause_;
};

}  // namespace dossarim::common::curl
