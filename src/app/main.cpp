/*
 * Entry point; run() always ends the process itself through std::_Exit.
 */
#include "app/run.hpp"

int main() {
  dossarim::app::run();
}
