// Downloads one document of a portal into a folder and prints the saved file's path: the
// program that the document tests end in the middle of a download.
//
//   fetch_document <portal origin> <CA file> <document token> <folder>

#include <chrono>
#include <cstdio>

#include "citius/client.hpp"
#include "citius/historico.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fetch_document <portal origin> <CA file> <token> <folder>\n");
    return 2;
  }
  citius::ClientSettings settings;
  settings.portal_origin = argv[1];
  settings.extra_ca_file = argv[2];
  settings.timeout = std::chrono::minutes(1);
  auto client = citius::CitiusClient::create(settings);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  auto saved = citius::download_acto_pdf(**client, argv[3], "1001", 0, argv[4]);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", saved->c_str());
  return 0;
}
