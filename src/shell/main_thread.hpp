#pragma once

#include <functional>

namespace dossarim::shell {

// The one way onto the main thread: queues `work` on the default GLib main context. Closures
// run in the order in which they were posted (from any thread), always later, never inside
// this call. A closure that never runs (the loop ended) is still destroyed.
// GTK and WebKit are only touched from the main thread; everything else posts here.
void post_to_main(std::function<void()> work);

}  // namespace dossarim::shell
