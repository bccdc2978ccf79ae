#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace dossarim::shell {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  // An idle source at default priority: sources of equal priority are dispatched in the
  // order in which they were attached, which keeps replies and events in posting order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, owned.release(), destroy_work);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace dossarim::shell
