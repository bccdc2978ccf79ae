#pragma once

namespace dossarim::app {

// Starts the application and runs its event loop; ends the process when the loop ends
// (with the loop's exit code), or with status 101 after a fatal start-up failure, reported
// on standard error before any window exists.
[[noreturn]] void run();

}  // namespace dossarim::app
